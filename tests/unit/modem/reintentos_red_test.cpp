// The tries to reach a terminal on the network while its connection fails: when each is due,
// and which failures are told.
#include "service/modem/reintentos_red.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using orv::PortFault;
using Mono = orv::Clock::Mono;

constexpr Mono T0 = Mono(std::chrono::hours(1));

TEST(ReintentosRed, ThePauseDoublesFromOneSecondAndStopsUnderThirty) {
  const struct {
    int fallos;
    std::chrono::milliseconds pausa;
  } casos[] = {
      {0, 1s},  {1, 1s},  {2, 2s},  {3, 4s},     {4, 8s},
      {5, 16s}, {6, 29s}, {7, 29s}, {1000, 29s}, {1000000, 29s},
  };
  for (const auto& c : casos)
    EXPECT_EQ(TReintentosRed::Pausa(c.fallos), c.pausa) << c.fallos << " failures";
}

// A server that refuses every try, and a modem that looks at its ticks, one a second: the
// tries come at growing gaps, and never more than 30 s apart.
TEST(ReintentosRed, TriesAtTheTicksAreNeverMoreThanThirtySecondsApart) {
  TReintentosRed r;
  std::vector<Mono> intentos;
  for (Mono t = T0; t < T0 + 10min; t += 1s) {
    if (!r.Toca(t)) continue;
    r.Intento(t);
    intentos.push_back(t);
    r.Fallo(PortFault::kRefused, t);
  }
  ASSERT_GE(intentos.size(), 8u);
  std::vector<std::chrono::seconds> huecos;
  for (size_t i = 1; i < intentos.size(); ++i)
    huecos.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(intentos[i] - intentos[i - 1]));
  EXPECT_EQ(std::vector(huecos.begin(), huecos.begin() + 7),
            (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 29s, 29s}));
  for (const auto h : huecos) EXPECT_LE(h, 30s);
}

TEST(ReintentosRed, ThePauseCountsFromTheStartOfTheTryOrFromALossInUse) {
  // A try that waits out a 15-s connect limit: the next one is due 1 s after it began, so at
  // once; the next pause (2 s) again from its own start.
  TReintentosRed r;
  EXPECT_TRUE(r.Toca(T0));
  r.Intento(T0);
  r.Fallo(PortFault::kTimedOut, T0 + 15s);
  EXPECT_TRUE(r.Toca(T0 + 15s));
  r.Intento(T0 + 15s);
  r.Fallo(PortFault::kTimedOut, T0 + 30s);
  EXPECT_EQ(r.Proximo(), T0 + 17s);

  // A connection up, then lost while in use: from the loss.
  TReintentosRed perdida;
  perdida.Intento(T0);
  perdida.Conectado();
  perdida.Fallo(PortFault::kLost, T0 + 2h);
  EXPECT_FALSE(perdida.Toca(T0 + 2h + 999ms));
  EXPECT_TRUE(perdida.Toca(T0 + 2h + 1s));
}

TEST(ReintentosRed, EachKindIsToldOnceUntilTheTerminalAnswers) {
  TReintentosRed r;
  const struct {
    PortFault tipo;
    bool contado;
  } racha[] = {
      {PortFault::kLost, true},       {PortFault::kRefused, true},  {PortFault::kRefused, false},
      {PortFault::kRefused, false},   {PortFault::kTimedOut, true}, {PortFault::kRefused, false},
      {PortFault::kUnresolved, true}, {PortFault::kLost, false},
  };
  Mono t = T0;
  for (const auto& f : racha) {
    EXPECT_EQ(r.Fallo(f.tipo, t), f.contado) << static_cast<int>(f.tipo);
    t += 5s;
  }
  const auto fin = r.Exito(T0 + 40s);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->fallos, 8);
  EXPECT_EQ(fin->desde, 40s);
  // The tries start over, and so does what is told.
  EXPECT_EQ(r.Fallos(), 0);
  EXPECT_TRUE(r.Toca(T0 + 40s));
  EXPECT_FALSE(r.Exito(T0 + 41s).has_value()) << "an answer after none failed is nothing new";
  EXPECT_TRUE(r.Fallo(PortFault::kRefused, T0 + 50s));
  EXPECT_FALSE(r.Toca(T0 + 50s));
}

}  // namespace

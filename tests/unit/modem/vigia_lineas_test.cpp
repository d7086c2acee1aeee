// The one watcher of the ports' status lines, on virtual time against ports that say what
// their lines are: whom it asks, when, and whom it wakes.
#include "service/modem/vigia_lineas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ManualClock;
using TLectura = TPuertoConLineas::TLectura;

constexpr orv::ModemLines kEnLinea{.cts = true, .dsr = true, .ring = false, .rlsd = false};

// A modem as the watcher sees it: its lines now, those its last tick read, how it answers.
class TPuertoFalso : public TPuertoConLineas {
 public:
  TLectura LeerLineasVigiladas(orv::ModemLines& ahora, orv::ModemLines& vistas) override {
    if (al_leer) al_leer();
    std::lock_guard lock(mutex_);
    ++preguntas_;
    if (respuesta_ != TLectura::kLeidas) return respuesta_;
    ahora = ahora_;
    vistas = vistas_;
    return TLectura::kLeidas;
  }
  std::chrono::milliseconds IntervaloLineas() const override {
    std::lock_guard lock(mutex_);
    return intervalo_;
  }
  void AvisarLineas() override {
    std::lock_guard lock(mutex_);
    ++avisos_;
  }

  void Lineas(orv::ModemLines l) {
    std::lock_guard lock(mutex_);
    ahora_ = l;
  }
  // Its tick read the lines as they are now.
  void Visto() {
    std::lock_guard lock(mutex_);
    vistas_ = ahora_;
  }
  void Responde(TLectura r) {
    std::lock_guard lock(mutex_);
    respuesta_ = r;
  }
  void Intervalo(std::chrono::milliseconds i) {
    std::lock_guard lock(mutex_);
    intervalo_ = i;
  }
  int preguntas() const {
    std::lock_guard lock(mutex_);
    return preguntas_;
  }
  int avisos() const {
    std::lock_guard lock(mutex_);
    return avisos_;
  }

  std::function<void()> al_leer;  // set before the port is enrolled

 private:
  mutable std::mutex mutex_;
  orv::ModemLines ahora_ = kEnLinea, vistas_ = kEnLinea;
  TLectura respuesta_ = TLectura::kLeidas;
  std::chrono::milliseconds intervalo_{750};
  int preguntas_ = 0, avisos_ = 0;
};

class VigiaLineasTest : public ::testing::Test {
 protected:
  // Lets `d` pass, the watcher done with what came due.
  void Pasar(std::chrono::milliseconds d) {
    ASSERT_TRUE(reloj.WaitForSleepers(1));
    reloj.Advance(d);
    ASSERT_TRUE(reloj.WaitForSleepers(1));
  }
  // Waits (in real time, bounded) until the watcher has begun another sleep after `antes`.
  void OtroSueno(long antes) {
    for (int i = 0; i < 10000 && reloj.Sleeps() <= antes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(reloj.Sleeps(), antes);
    ASSERT_TRUE(reloj.WaitForSleepers(1));
  }
  std::vector<int> Preguntas() const {
    std::vector<int> r;
    for (const auto& p : puertos) r.push_back(p.preguntas());
    return r;
  }
  std::vector<int> Avisos() const {
    std::vector<int> r;
    for (const auto& p : puertos) r.push_back(p.avisos());
    return r;
  }

  ManualClock reloj;
  std::vector<TPuertoFalso> puertos = std::vector<TPuertoFalso>(3);
  // Last: it stops before the ports it asks go.
  TVigiaLineas vigia{reloj};
};

TEST_F(VigiaLineasTest, WithNobodyToWatchNothingRunsAndTheFirstReadingIsOneTickAfterEnrolling) {
  reloj.Advance(10min);
  EXPECT_EQ(reloj.Sleeps(), 0);  // no thread at all

  ASSERT_TRUE(vigia.Alta(puertos[0]));
  Pasar(749ms);
  EXPECT_EQ(puertos[0].preguntas(), 0);
  Pasar(1ms);
  EXPECT_EQ(puertos[0].preguntas(), 1);
}

TEST_F(VigiaLineasTest, EachLineChangeWakesOnlyTheModemItBelongsTo) {
  for (auto& p : puertos) ASSERT_TRUE(vigia.Alta(p));
  const struct {
    const char* linea;
    void (*cambiar)(orv::ModemLines&);
  } casos[] = {
      {"CTS dropped: terminal gone", [](orv::ModemLines& l) { l.cts = false; }},
      {"DSR dropped", [](orv::ModemLines& l) { l.dsr = false; }},
      {"RI raised", [](orv::ModemLines& l) { l.ring = true; }},
      {"DCD raised", [](orv::ModemLines& l) { l.rlsd = true; }},
  };
  int lecturas = 0;
  for (const auto& c : casos) {
    for (size_t dueno = 0; dueno < puertos.size(); ++dueno) {
      SCOPED_TRACE(std::string(c.linea) + " on port " + std::to_string(dueno));
      const std::vector<int> antes = Avisos();
      orv::ModemLines l = kEnLinea;
      c.cambiar(l);
      puertos[dueno].Lineas(l);
      Pasar(750ms);
      ++lecturas;
      std::vector<int> esperados = antes;
      ++esperados[dueno];
      EXPECT_EQ(Avisos(), esperados);
      EXPECT_EQ(Preguntas(), std::vector<int>(3, lecturas));  // every port, once a tick
      // Its tick reads the new lines, and they go back before the next case.
      puertos[dueno].Visto();
      puertos[dueno].Lineas(kEnLinea);
      puertos[dueno].Visto();
    }
  }
}

TEST_F(VigiaLineasTest, LinesAsTheLastTickReadThemWakeNobody) {
  // A ring line stuck high that the tick already saw is no change either.
  orv::ModemLines atascada = kEnLinea;
  atascada.ring = true;
  puertos[2].Lineas(atascada);
  puertos[2].Visto();
  for (auto& p : puertos) ASSERT_TRUE(vigia.Alta(p));
  Pasar(750ms);
  const long antes = reloj.Sleeps();
  for (int i = 0; i < 80; ++i) Pasar(750ms);
  EXPECT_EQ(Preguntas(), std::vector<int>(3, 81));
  EXPECT_EQ(Avisos(), std::vector<int>(3, 0));
  // One wake-up a tick for all the ports, none per port.
  EXPECT_EQ(reloj.Sleeps() - antes, 80);
}

TEST_F(VigiaLineasTest, AChangeSinceTheTickIsSeenAtTheFirstReadingAfterEnrolling) {
  // The lines changed between the modem's tick and its enrolment.
  puertos[0].Lineas({.cts = false, .dsr = true, .ring = false, .rlsd = false});
  ASSERT_TRUE(vigia.Alta(puertos[0]));
  Pasar(750ms);
  EXPECT_EQ(puertos[0].avisos(), 1);
}

TEST_F(VigiaLineasTest, ABusyOrUnwatchedPortIsNotWokenAndIsAskedAgainNextTick) {
  for (auto& p : puertos) ASSERT_TRUE(vigia.Alta(p));
  puertos[0].Responde(TLectura::kOcupado);
  puertos[1].Responde(TLectura::kFuera);
  for (auto& p : puertos) p.Lineas({.cts = false, .dsr = false, .ring = false, .rlsd = false});
  Pasar(750ms);
  EXPECT_EQ(Avisos(), (std::vector<int>{0, 0, 1}));
  // Free again: the change is seen at the next reading.
  puertos[0].Responde(TLectura::kLeidas);
  Pasar(750ms);
  EXPECT_EQ(Avisos(), (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(Preguntas(), std::vector<int>(3, 2));
}

TEST_F(VigiaLineasTest, APortThatLeftIsNeitherAskedNorWokenAndTheLastLeavingLetsItSleep) {
  for (auto& p : puertos) ASSERT_TRUE(vigia.Alta(p));
  Pasar(750ms);
  vigia.Baja(puertos[1]);
  puertos[1].Lineas({.cts = false, .dsr = true, .ring = false, .rlsd = false});
  Pasar(750ms);
  EXPECT_EQ(Preguntas(), (std::vector<int>{2, 1, 2}));
  EXPECT_EQ(Avisos(), (std::vector<int>{0, 0, 0}));

  vigia.Baja(puertos[0]);
  vigia.Baja(puertos[2]);
  Pasar(750ms);  // the reading that finds nobody
  const long dormido = reloj.Sleeps();
  for (int i = 0; i < 100; ++i) Pasar(6s);
  EXPECT_EQ(reloj.Sleeps(), dormido);
  EXPECT_EQ(Preguntas(), (std::vector<int>{2, 1, 2}));

  // Back: read one tick after it enrols again.
  ASSERT_TRUE(vigia.Alta(puertos[1]));
  OtroSueno(dormido);  // the enrolment ended the idle sleep
  Pasar(750ms);
  EXPECT_EQ(puertos[1].preguntas(), 2);
  EXPECT_EQ(puertos[1].avisos(), 1);
}

TEST_F(VigiaLineasTest, LeavingDuringAReadingWaitsForItAndNoneComesAfter) {
  std::promise<void> leyendo;
  std::promise<void> seguir;
  std::shared_future<void> seguir_f = seguir.get_future().share();
  std::atomic<bool> primera{true};
  puertos[0].al_leer = [&] {
    if (!primera.exchange(false)) return;
    leyendo.set_value();
    seguir_f.wait();
  };
  ASSERT_TRUE(vigia.Alta(puertos[0]));
  reloj.WaitForSleepers(1);
  reloj.Advance(750ms);
  leyendo.get_future().wait();  // the watcher is inside the reading

  auto baja = std::async(std::launch::async, [&] { vigia.Baja(puertos[0]); });
  EXPECT_EQ(baja.wait_for(50ms), std::future_status::timeout);
  seguir.set_value();
  baja.get();
  const int preguntas = puertos[0].preguntas();
  EXPECT_EQ(preguntas, 1);
  puertos[0].Lineas({.cts = false, .dsr = true, .ring = false, .rlsd = false});
  for (int i = 0; i < 4; ++i) Pasar(750ms);
  EXPECT_EQ(puertos[0].preguntas(), preguntas);
  EXPECT_EQ(puertos[0].avisos(), 0);
}

TEST_F(VigiaLineasTest, ANewIntervalTakesEffectAtTheNextReading) {
  ASSERT_TRUE(vigia.Alta(puertos[0]));
  Pasar(750ms);
  ASSERT_EQ(puertos[0].preguntas(), 1);

  // Longer: the next reading is 2 s after the last one, not 750 ms.
  long antes = reloj.Sleeps();
  puertos[0].Intervalo(2000ms);
  vigia.Despertar();
  OtroSueno(antes);
  Pasar(1999ms);
  EXPECT_EQ(puertos[0].preguntas(), 1);
  Pasar(1ms);
  EXPECT_EQ(puertos[0].preguntas(), 2);

  // Shorter, given half-way through a 2 s wait: due 600 ms after the last reading, so at once.
  Pasar(1000ms);
  antes = reloj.Sleeps();
  puertos[0].Intervalo(600ms);
  vigia.Despertar();
  OtroSueno(antes);
  EXPECT_EQ(puertos[0].preguntas(), 3);
  Pasar(599ms);
  EXPECT_EQ(puertos[0].preguntas(), 3);
  Pasar(1ms);
  EXPECT_EQ(puertos[0].preguntas(), 4);

  // Several ports: the shortest interval rules.
  ASSERT_TRUE(vigia.Alta(puertos[1]));  // 750 ms
  Pasar(600ms);
  EXPECT_EQ(Preguntas(), (std::vector<int>{5, 1, 0}));
}

}  // namespace

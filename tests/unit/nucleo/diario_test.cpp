// The key events' lines on standard output, as the terminal and systemd's journal read them.
#include "service/nucleo/diario.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The read end of a pipe the journal writes to.
class Tuberia {
 public:
  // O_NONBLOCK lets Leer return once the pipe is empty. This object keeps the write end open too,
  // so a blocking read would wait there instead of meeting an end of file.
  Tuberia() { EXPECT_EQ(::pipe2(fd_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Tuberia() {
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  int escritura() const { return fd_[1]; }
  // Everything written so far.
  std::string Leer() {
    std::string r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_[0], buf, sizeof buf)) > 0) r.append(buf, static_cast<size_t>(n));
    return r;
  }

 private:
  int fd_[2] = {-1, -1};
};

TEST(DiarioTest, EachPriorityHasItsPrefixAndOutsideTextStaysOnItsLine) {
  using P = TDiario::Prioridad;
  // The texts are std::string so that "a\rb\0c" can carry its NUL byte into the call. A lone \xff
  // is not valid UTF-8 and comes out escaped, while the two bytes of "ó" pass through.
  const struct {
    P prioridad;
    std::string texto;
    std::string linea;
  } casos[] = {
      {P::kInfo, "Módem conectado en COM3", "<6>Módem conectado en COM3\n"},
      {P::kAviso, "Módem perdido en COM3", "<4>Módem perdido en COM3\n"},
      {P::kError, "Base de datos inaccesible", "<3>Base de datos inaccesible\n"},
      // A line break from outside cannot start a line of another priority.
      {P::kInfo, "COM3\n<3>falso", "<6>COM3\\x0A<3>falso\n"},
      {P::kAviso, std::string("a\rb\0c", 5), "<4>a\\x0Db\\x00c\n"},
      {P::kError, "\xff", "<3>\\xFF\n"},
  };
  Tuberia t;
  TDiario diario(t.escritura());
  for (const auto& c : casos) {
    EXPECT_EQ(TDiario::Linea(c.prioridad, c.texto), c.linea) << c.texto;
    switch (c.prioridad) {
      case P::kInfo:
        diario.Info(c.texto);
        break;
      case P::kAviso:
        diario.Aviso(c.texto);
        break;
      case P::kError:
        diario.Error(c.texto);
        break;
    }
    // Reading empties the pipe, so the next case finds just its own line.
    EXPECT_EQ(t.Leer(), c.linea) << c.texto;
  }
}

TEST(DiarioTest, LongTextIsCutAndLinesOfThreadsNeverMix) {
  const std::string larga = TDiario::Linea(TDiario::Prioridad::kInfo, std::string(5000, 'x'));
  EXPECT_EQ(larga, "<6>" + std::string(TDiario::kMaxTexto, 'x') + "...\n");

  Tuberia t;
  TDiario diario(t.escritura());
  std::vector<std::thread> hilos;
  for (char c : {'a', 'b', 'c', 'd'})
    hilos.emplace_back([&diario, c] {
      // The 40 lines take 304 bytes each with prefix and line break, 12160 in total, which fits in
      // a Linux pipe's default 64 KiB. Nobody has to read until the threads are joined.
      for (int i = 0; i < 10; ++i) diario.Aviso(std::string(300, c));
    });
  for (auto& h : hilos) h.join();
  const std::string escrito = t.Leer();
  size_t lineas = 0;
  for (size_t i = 0; i < escrito.size();) {
    const size_t fin = escrito.find('\n', i);
    ASSERT_NE(fin, std::string::npos);
    const std::string linea = escrito.substr(i, fin - i);
    ASSERT_EQ(linea.size(), 303u);
    EXPECT_EQ(linea.substr(0, 3), "<4>");
    // linea[3] is the first letter after "<4>"; a different one further on would mean that two
    // threads' texts had run together.
    EXPECT_EQ(linea.find_first_not_of(linea[3], 3), std::string::npos) << linea;
    ++lineas;
    i = fin + 1;
  }
  EXPECT_EQ(lineas, 40u);
}

}  // namespace

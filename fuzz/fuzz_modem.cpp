// The AT channel and the readings of the terminals' answers on any bytes from the serial line:
// a terminal that misbehaves, a line cut short or an SMS whose text looks like an answer must
// not crash the service, overrun the channel's bounds or give a value outside what the
// readings promise.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "fuzz/check.h"
#include "platform/serial_port.h"
#include "service/modem/campos_at.h"
#include "service/modem/canal_at.h"
#include "service/modem/modem_helpers.h"
#include "service/modem/no_solicitados.h"
#include "service/modem/resultados_at.h"

namespace {

// The lines as the reader hands them over: split at CR and LF, trimmed, empty ones dropped.
std::vector<std::string> Lineas(std::string_view texto) {
  std::vector<std::string> lineas;
  size_t inicio = 0;
  for (size_t i = 0; i <= texto.size(); ++i) {
    if (i == texto.size() || texto[i] == '\r' || texto[i] == '\n') {
      std::string linea = orv::Trim(texto.substr(inicio, i - inicio));
      if (!linea.empty()) lineas.push_back(std::move(linea));
      inicio = i + 1;
    }
  }
  return lineas;
}

// A number as the readers give it: no blanks and no control characters.
bool NumeroLimpio(const std::string& n) {
  for (const char ch : n) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

// Every reading of one answer: `lineas` its information lines, `final` its final result.
void LeerRespuesta(const std::vector<std::string>& lineas, const std::string& final) {
  FabricanteDeCGMI(lineas);
  ModeloDeCGMR(lineas);
  IccidDeCCID(lineas, false);
  IccidDeCCID(lineas, true);
  NumeroDeCPBR(lineas);
  NumeroDeCNUM(lineas);
  OperadorDeCSPN(lineas);
  OperadorDeCOPS(lineas);
  PinDesactivadoDeCLCK(lineas, false);
  PinDesactivadoDeCLCK(lineas, true);
  SimPresente(true, final, lineas);
  SimPresente(false, final, lineas);
  TerminalListo(lineas, false);
  TerminalListo(lineas, true);

  if (const std::optional<TEstadoPin> pin = EstadoPinDeCPIN(final, lineas))
    ORV_FUZZ_CHECK(*pin == TEstadoPin::kSinSim || *pin == TEstadoPin::kListo ||
                   *pin == TEstadoPin::kFaltaPin || *pin == TEstadoPin::kFaltaPuk ||
                   *pin == TEstadoPin::kBloqueada);
  for (const char* comando : {"AT+CPINC", "AT+SPIC"})
    for (const int campo : {0, 1, 3, 4}) {
      const int quedan = IntentosQuedan(lineas, comando, campo);
      ORV_FUZZ_CHECK(quedan >= -1 && quedan <= 9999);
      if (campo <= 0) ORV_FUZZ_CHECK(quedan == -1);
    }
  const int registro = static_cast<int>(EstadoRegistroDeCREG(lineas));
  ORV_FUZZ_CHECK(registro >= -1 && registro <= 10);
  const int calidad = CalidadDeCSQ(lineas);
  ORV_FUZZ_CHECK((calidad >= 0 && calidad <= 31) || calidad == 99);
  if (!CentroDeCSCA(final, lineas).empty()) ORV_FUZZ_CHECK(final.starts_with("OK"));

  // A listing: every line after the first header is a header or some message's text.
  size_t leidas = 0;
  for (const TSmsRecibido& m : MensajesDeCMGL(lineas)) {
    if (m.indice) ORV_FUZZ_CHECK(*m.indice >= 0);
    std::string texto;
    for (const std::string& l : m.lineas) {
      ORV_FUZZ_CHECK(!l.empty());
      if (!texto.empty()) texto += " / ";
      texto += l;
    }
    ORV_FUZZ_CHECK(m.texto == texto);
    leidas += 1 + m.lineas.size();
  }
  ORV_FUZZ_CHECK(leidas <= lineas.size());

  if (const std::optional<std::string> desvio = NumeroDeCCFC(lineas))
    ORV_FUZZ_CHECK(!desvio->empty());
  if (const std::optional<std::string> llamante = LlamadaEntranteDeCLCC(lineas))
    ORV_FUZZ_CHECK(NumeroLimpio(*llamante));
}

// The field iterator, driven by the input itself: which read comes next is taken from the
// bytes of the lines. Every read either moves on or fails, and the position stays on the line.
void RecorrerCampos(const std::vector<std::string>& lineas, std::string_view guion) {
  TCamposAT campos(lineas);
  size_t paso = 0;
  while (campos.Siguiente("")) {
    for (int vuelta = 0; vuelta < 64; ++vuelta) {
      const std::string_view linea = campos.Linea();
      const std::string_view resto = campos.Resto();
      ORV_FUZZ_CHECK(resto.size() <= linea.size());
      ORV_FUZZ_CHECK(linea.substr(linea.size() - resto.size()) == resto);
      const unsigned eleccion =
          guion.empty() ? vuelta : static_cast<unsigned char>(guion[paso++ % guion.size()]);
      int n;
      std::string s;
      switch (eleccion % 7) {
        case 0:
          campos.Numero(n);
          break;
        case 1:
          campos.Texto(s);
          break;
        case 2:
          campos.TextoSinComillas(s);
          break;
        case 3:
          campos.AbrirLista();
          break;
        case 4:
          campos.CerrarLista();
          break;
        default:
          campos.Saltar();
          break;
      }
      if (!campos.HayMas()) break;
    }
  }
  ORV_FUZZ_CHECK(campos.Resto().empty());
  int n;
  std::string s;
  ORV_FUZZ_CHECK(!campos.Numero(n) && !campos.Texto(s) && !campos.Saltar());
}

// The commands whose answers the lines are told apart for.
constexpr std::string_view kComandos[] = {
    "", "AT+CLIP?", "AT+CREG?", "AT+CPIN?", "AT+CMGL=\"ALL\"", "ATD600100200;", "ATA"};

// A port that holds the input and hands it over once a command line is written, as a
// terminal answers.
class PuertoDeEntrada final : public orv::SerialPort {
 public:
  explicit PuertoDeEntrada(std::string_view entrada) : entrada_(entrada) {}
  int BytesWaiting() override {
    return respondido_ ? static_cast<int>(entrada_.size() - leidos_) : 0;
  }
  int Read(char* buffer, int n) override {
    const size_t cuantos = std::min(entrada_.size() - leidos_, static_cast<size_t>(n));
    entrada_.copy(buffer, cuantos, leidos_);
    leidos_ += cuantos;
    return static_cast<int>(cuantos);
  }
  bool WriteByte(char byte) override {
    if (byte == '\r') respondido_ = true;
    return true;
  }
  bool ReadModemLines(orv::ModemLines& lineas) override {
    lineas = {true, true, false, false};
    return true;
  }
  bool SetDTR(bool) override { return true; }
  bool HasStatusLines() const override { return false; }
  std::string LastError() const override { return {}; }

 private:
  std::string_view entrada_;
  size_t leidos_ = 0;
  bool respondido_ = false;
};

// The input as the answer to each command, read by the channel with the modem's unsolicited
// results registered and a maker's own final result: its lines stay lines, its bounds hold.
void RecorrerCanal(std::string_view entrada) {
  std::atomic<bool> depuracion{false};
  TCanalAT canal(orv::SystemClock(), {}, depuracion, {});
  RegistrarNoSolicitados(
      canal, [](TNoSolicitado, const std::string& linea) { ORV_FUZZ_CHECK(!linea.empty()); });
  canal.FijarFinalPropio("+CPIN:");
  for (const std::string_view comando : kComandos) {
    if (comando.empty()) continue;
    canal.Abrir(std::make_unique<PuertoDeEntrada>(entrada));
    // No time allowed: what the input holds is read, nothing is waited for.
    const TEsperaAT espera{.acepta = kEsperaRespuesta,
                           .plazo = std::chrono::milliseconds(0),
                           .prompt = comando.starts_with("AT+CMGS"),
                           .listado = comando.starts_with("AT+CMGL")};
    canal.Intercambiar(std::string(comando), espera);
    const TRespuestaAT& r = canal.Respuesta();
    size_t bytes = 0;
    for (const std::string& l : r.lineas) {
      ORV_FUZZ_CHECK(!l.empty() && l == orv::Trim(l));
      ORV_FUZZ_CHECK(l.find_first_of("\r\n") == std::string::npos);
      if (l != r.final) bytes += l.size();
    }
    ORV_FUZZ_CHECK(bytes <= TCanalAT::kMaxLista);
    ORV_FUZZ_CHECK(r.final.empty() || r.final == "OK" ||
                   EsResultadoFinal(r.final, comando, "+CPIN:"));
    ORV_FUZZ_CHECK(r.eco.empty() || r.eco == comando);
    ORV_FUZZ_CHECK(canal.LineaPendiente().size() <= TCanalAT::kMaxBuffer);
    while (canal.BytesEnCola() > 0) canal.Leer();  // what follows the answer is nobody's
    ORV_FUZZ_CHECK(canal.LineaPendiente().size() <= TCanalAT::kMaxBuffer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view texto(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lineas = Lineas(texto);

  // The whole input as one answer without a final result, and with its last line as the final.
  LeerRespuesta(lineas, "");
  if (!lineas.empty()) {
    const std::vector<std::string> sin_final(lineas.begin(), lineas.end() - 1);
    LeerRespuesta(sin_final, lineas.back());
  }
  RecorrerCampos(lineas, texto);
  RecorrerCanal(texto);

  for (const std::string& linea : lineas) {
    if (const std::optional<TRegistroRed> e = EstadoRegistroDeCREGNoSolicitado(linea))
      ORV_FUZZ_CHECK(static_cast<int>(*e) >= 0 && static_cast<int>(*e) <= 10);
    if (const std::optional<std::string> n = NumeroDeCLIP(linea)) {
      ORV_FUZZ_CHECK(linea.starts_with("+CLIP:"));
      ORV_FUZZ_CHECK(NumeroLimpio(*n));
    }
    if (NumeroValido(linea) || CodigoValido(linea)) {
      ORV_FUZZ_CHECK(linea.size() <= 17);
      ORV_FUZZ_CHECK(linea.find_first_not_of("+0123456789") == std::string::npos);
    }
    for (const std::string_view comando : kComandos) {
      LaPideElComando(linea, comando);
      EsAvisoSinDestino(linea, comando);
      // A call command ends on everything any other command ends on, and more.
      if (EsResultadoFinal(linea, comando))
        ORV_FUZZ_CHECK(EsResultadoFinal(linea, "ATD600100200;"));
      if (EsResultadoFinal(linea, comando))
        ORV_FUZZ_CHECK(EsResultadoFinal(linea, comando, "+CPIN:"));
    }
  }
  return 0;
}

// The readings of the platform's answers on any body: the service description and the answer
// to enviaLecturaGSM come from a web server the service does not control. Whatever it sends
// is either read or refused with a std::runtime_error whose text may go to a log line.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/check.h"
#include "service/envio/WebServiceM2M.h"

namespace {

// The profile namespace of the answers in the corpus.
constexpr char kNs[] = "http://borel.example/";

bool SinControles(const std::string& texto) {
  for (const char ch : texto) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string cuerpo(reinterpret_cast<const char*>(data), size);

  for (const long estado : {200L, 500L}) {
    try {
      ResultadoEnviaLectura(kNs, estado, cuerpo);
      ORV_FUZZ_CHECK(estado == 200);
    } catch (const std::runtime_error& e) {
      // The reason the platform wrote is logged: it cannot end the line or start one.
      ORV_FUZZ_CHECK(SinControles(e.what()));
    }
  }
  try {
    ORV_FUZZ_CHECK(!PuertoSoap12DeDescripcion(cuerpo).empty());
  } catch (const std::runtime_error& e) {
    ORV_FUZZ_CHECK(SinControles(e.what()));
  }
  return 0;
}

#include "service/almacen/envios_aceptados.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "platform/durable_file.h"
#include "service/nucleo/fichero_durable.h"
#include "service/nucleo/funciones.h"
#include "service/nucleo/log.h"

namespace {

constexpr const char* kFichero = "envios_aceptados.txt";
constexpr mode_t kPermisos = 0600;

constexpr std::string_view kAplicar =
    "update contactos set web = ?, idweb = ? where (id = ?) and (web is null)";

bool Entero(std::string_view s, int64_t& v) {
  const auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && fin == s.data() + s.size();
}

}  // namespace

std::filesystem::path RutaEnviosAceptados() {
  return std::filesystem::path(DirectorioPrograma()) / kFichero;
}

void AnotarEnvioAceptado(int64_t id, const TEnvioAceptado& envio) {
  const std::string ruta = RutaEnviosAceptados().string();
  const std::string linea = std::to_string(id) + "\t" + std::to_string(envio.idweb) + "\t" +
                            TextoFechaHoraRegistro(envio.web) + "\n";
  // Read access too: the last byte tells whether a torn line is there.
  orv::FileDescriptor fd(orv::OpenOwnFile(ruta, O_RDWR | O_CREAT | O_APPEND, kPermisos));
  if (fd.get() < 0) FalloSistema("no se puede abrir " + ruta);
  const off_t antes = ::lseek(fd.get(), 0, SEEK_END);
  // A torn line left by a crash would glue itself to this one: it starts on a line of its own.
  std::string texto = linea;
  if (antes > 0) {
    char ultimo = '\n';
    if (::pread(fd.get(), &ultimo, 1, antes - 1) == 1 && ultimo != '\n') texto = "\n" + linea;
  }
  orv::WriteAll(fd.get(), texto, ruta);
  if (::fsync(fd.get()) != 0) FalloSistema("fsync de " + ruta);
  fd.Close("no se puede cerrar " + ruta);
  if (antes == 0) orv::SyncFolder(DirectorioPrograma());
}

std::map<int64_t, TEnvioAceptado> LeerEnviosAceptados() {
  std::map<int64_t, TEnvioAceptado> envios;
  const std::optional<std::string> texto =
      LeerFicheroEntero(RutaEnviosAceptados().string(), kPermisos);
  if (!texto) return envios;
  const std::string_view todo = *texto;
  for (size_t inicio = 0, fin; (fin = todo.find('\n', inicio)) != std::string_view::npos;
       inicio = fin + 1) {
    const std::string_view linea = todo.substr(inicio, fin - inicio);
    const size_t t1 = linea.find('\t');
    const size_t t2 = t1 == std::string_view::npos ? t1 : linea.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    int64_t id = 0;
    TEnvioAceptado e;
    if (!Entero(linea.substr(0, t1), id) || !Entero(linea.substr(t1 + 1, t2 - t1 - 1), e.idweb) ||
        e.idweb <= 0 || !LeerFechaHoraRegistro(linea.substr(t2 + 1), e.web))
      continue;
    envios[id] = e;
  }
  return envios;
}

std::map<int64_t, TEnvioAceptado> AplicarEnviosAceptados(orv::DbConnection& con, TFLog& log) {
  std::map<int64_t, TEnvioAceptado> envios = LeerEnviosAceptados();
  if (envios.empty()) {
    // No file, or nothing worth keeping in it (a torn or unreadable line at most).
    if (::unlink(RutaEnviosAceptados().c_str()) != 0 && errno != ENOENT)
      FalloSistema("no se puede borrar " + RutaEnviosAceptados().string());
    return envios;
  }
  for (const auto& [id, e] : envios) {
    if (con.Execute(kAplicar, {e.web, e.idweb, id}) > 0)
      log.Add("Marcado como enviado el registro con ID: " + std::to_string(id) +
              " -> IDWEB: " + std::to_string(e.idweb) + " (aceptado antes por la plataforma)");
  }
  const std::string ruta = RutaEnviosAceptados().string();
  if (::unlink(ruta.c_str()) != 0 && errno != ENOENT) FalloSistema("no se puede borrar " + ruta);
  orv::SyncFolder(DirectorioPrograma());
  return {};
}

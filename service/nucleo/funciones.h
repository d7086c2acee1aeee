// Small queries of the machine and of the running program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"

struct TDatosRed {
  std::string IP;
  std::string nombre;
};

// Four numbers joined by "." (the version compiled into the program).
std::string VersionPrograma();
// The executable's folder with a trailing "/".
std::string DirectorioPrograma();
// True when "<executable>.dpr" exists beside the program (development marker).
bool ModoDesarrollo();

uint32_t NumeroSerieVolumen();
// Eight upper-case hexadecimal digits of NumeroSerieVolumen().
std::string CodigoInstalacion();
// Offset of local time from UTC in whole hours at `cuando` (each bias rounded half to even).
int DiferenciaUTC(orv::Clock::Wall cuando);
int DiferenciaUTC();
// Current UTC time, with milliseconds.
orv::Clock::Wall AhoraGMT(orv::Clock& reloj = orv::SystemClock());
// Last-write time of a file cut to even seconds; throws std::runtime_error when missing.
orv::Clock::Wall FechaFichero(const std::filesystem::path& ruta);
void ObtenerDatosRed(TDatosRed& datos);
// First IPv4 address of `host` in dotted form, "0.0.0.0" on any failure.
std::string ResolverIP(const std::string& host);
int PorcentajeCobertura(int calidad);

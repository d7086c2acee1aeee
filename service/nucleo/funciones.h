// Small queries of the machine and of the running program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "service/nucleo/config.h"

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

// Serial port names COM2..COM99 in numeric order (COM1 never), from the discovered
// ports and the [puertos] mapping of the ini file. Names that cannot be a port name
// ("MODEM1", "COM100") are left out and, when asked, reported in `descartados`.
void ListaPuertosCOM(std::vector<std::string>& lista,
                     std::vector<std::string>* descartados = nullptr);
// Device path of a port name: its [puertos] mapping, else the discovered device; empty if none.
std::string DispositivoPuerto(const std::string& nombre);

// Names the terminals seen for the first time behind a stable link (/dev/serial/by-id) and
// writes each name to [puertos] as COMn=<link>, so a terminal keeps its name and its log
// after a re-plug or a reboot. Returns the (name, link) entries written.
TEntradasPuertos NombrarPuertosNuevos();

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

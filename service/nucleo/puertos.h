// The serial ports the service watches: their names and devices, from the discovered ports
// and the [puertos] section of the ini file.
#pragma once

#include <string>
#include <vector>

#include "service/nucleo/config.h"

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

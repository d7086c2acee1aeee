// Uploads the platform accepted, kept on disk until their rows are marked as sent. An accepted
// contact whose row could not be marked (the database went away at that moment) must not be
// uploaded again: the platform would count the call twice.
//
// "envios_aceptados.txt" beside the program holds one line per accepted upload, fields
// separated by tabs:  ID <tab> IDWEB <tab> yyyy-mm-dd hh:nn:ss.zzz (local time of acceptance)
// Each line is appended with a single write and synced before the next upload starts; a last
// line without its line break is a write cut short by a crash and is ignored. Only the send
// thread uses the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>

#include "common/firebird.h"

class TFLog;

struct TEnvioAceptado {
  int64_t idweb = 0;
  orv::DbTimestamp web{};
};

std::filesystem::path RutaEnviosAceptados();

// Records that the platform accepted contact `id` as `idweb` at `web`. Throws when it cannot
// be written and synced.
void AnotarEnvioAceptado(int64_t id, const TEnvioAceptado& envio);

// The recorded uploads by contact ID (the last line of an ID counts). Throws when the file
// exists but cannot be read; lines that cannot be understood are skipped.
std::map<int64_t, TEnvioAceptado> LeerEnviosAceptados();

// Marks the row of every recorded upload as sent, with its identifier and time, unless the row
// is marked already, and removes the file once every row is. Returns the uploads still not
// applied (empty when the file is gone); database errors leave them recorded and are thrown.
std::map<int64_t, TEnvioAceptado> AplicarEnviosAceptados(orv::DbConnection& con, TFLog& log);

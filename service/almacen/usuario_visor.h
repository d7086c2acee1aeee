// The viewer's own database user: it may read CONTACTOS and nothing else, so that the
// operator's desktop never holds the administrator's password.
#pragma once

#include <filesystem>
#include <string>

#include "common/firebird.h"

class TFLog;

inline constexpr const char* kUsuarioVisor = orv::kViewerUser;

// The viewer's settings and credentials files beside the service (both programs share the
// program folder).
std::filesystem::path FicheroIniVisorServicio();
std::filesystem::path FicheroCredencialesVisorServicio();

// Part of the schema review, on the service's connection `con` to `database`: grants the
// user SELECT on CONTACTOS; through a server, where users exist, also creates the user (or
// gives it a new password when the one the viewer holds is refused), writes the password to
// the viewer's credentials file (mode 0640: the operators' group reads it; one of ours found
// without group read gets it). The viewer always logs in as this user: no setting an operator
// may change names another (nor receives its password). Only a regular file of the service's user
// with one name is taken as the credentials file: a link, a FIFO, a folder, a hard link or another
// user's file at its name is refused and left untouched. Errors are logged as "Error en
// UsuarioVisor: ..." and thrown nowhere.
void CompruebaUsuarioVisor(orv::DbConnection& con, const orv::DbConnectParams& database,
                           TFLog& log);

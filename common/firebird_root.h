// Where the embedded Firebird engine takes its configuration from.
#pragma once

#include <filesystem>
#include <string>

namespace orv {

// The embedded engine must hold a database file alone (Super mode), whatever the machine's
// firebird.conf says for its server. Before the first call into the client library, when
// FIREBIRD is not already set, this prepares a Firebird root folder whose firebird.conf asks
// for that (keeping the system's settings and plugins) and points FIREBIRD at it. Idempotent and
// thread-safe; every entry point of this layer calls it, but programs should call it first thing in
// main(), while they still run one thread (it changes the environment).
void PrepareFirebird();
// The system's own Firebird root (Debian: <libdir>/firebird/3.0 beside libfbclient), whose
// engine files the roots made here link to; empty when it cannot be found.
std::filesystem::path FirebirdSystemRoot();
// The root in use after PrepareFirebird (the FIREBIRD variable), empty when none. It lies in
// "firebird/" beside the real executable, or, when that folder cannot be ours, in
// $XDG_RUNTIME_DIR (else /tmp): see BuildPrivateFirebirdRoot.
std::string FirebirdRoot();
// Makes or refreshes such a root in `dir` (what PrepareFirebird does for its place); false
// when `dir` is not a folder of this user that nobody else can write to, or cannot be filled.
// `first_settings` come before the program's own and win over them (tests point the local
// server's port elsewhere so).
bool BuildFirebirdRoot(const std::filesystem::path& dir, const std::string& first_settings = "");
// The root of a program whose own folder cannot hold one, made in `base`, a folder other users
// may share. "orv-firebird-<uid>" there is taken only when it is itself (links are not
// followed) a folder of this user with mode 0700, and made so when missing; anything else
// under that name (a link, a file, another user's folder, one others may read) is left
// untouched for a new folder "orv-firebird-<uid>-XXXXXX" beside it, and `refused` says why.
// Empty when no root could be made.
std::filesystem::path BuildPrivateFirebirdRoot(const std::filesystem::path& base,
                                               std::string* refused = nullptr);

}  // namespace orv

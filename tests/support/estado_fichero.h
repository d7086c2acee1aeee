// What stands at a name, for tests that plant something there (a link, a second name, a FIFO,
// a folder, another user's file) and then check that nothing of it changed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/checked_file.h"
#include "support/program_folder.h"

namespace orv::test {

// A new file at `p` (whatever stood there removed) holding `texto`, with mode `modo`.
inline void Escribir(const std::filesystem::path& p, const std::string& texto, mode_t modo = 0600) {
  std::filesystem::remove(p);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modo);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, texto.data(), texto.size()), static_cast<ssize_t>(texto.size()));
  ASSERT_EQ(::fchmod(fd, modo), 0);
  ::close(fd);
}

// What stands at `p`, links not followed: kind, mode, owner, links and content.
inline std::string Describir(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "nada";
  const std::string datos = " modo " + ModeText(st.st_mode) + " uid " + std::to_string(st.st_uid) +
                            " enlaces " + std::to_string(st.st_nlink);
  if (S_ISLNK(st.st_mode)) return "enlace a " + std::filesystem::read_symlink(p).string();
  if (S_ISREG(st.st_mode)) return "fichero" + datos + ": " + ReadWholeFile(p);
  if (S_ISFIFO(st.st_mode)) return "FIFO" + datos;
  if (S_ISDIR(st.st_mode)) return "carpeta" + datos;
  return "otro" + datos;
}

// Names in `dir`, sorted.
inline std::vector<std::string> Nombres(const std::filesystem::path& dir) {
  std::vector<std::string> nombres;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    nombres.push_back(e.path().filename().string());
  std::sort(nombres.begin(), nombres.end());
  return nombres;
}

}  // namespace orv::test

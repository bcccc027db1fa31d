// Module provider for the executables: every module is a shared object whose bytes
// are compiled into the executable (see src/CMakeLists.txt). The first load copies
// them into a sealed memory file and opens it with the dynamic loader, so the modules
// always match the executable, wherever it was built, copied or installed.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "lib/module_loader.hpp"
#include "util/file_io.hpp"

extern "C" {
extern const unsigned char tessaline_module_media_so[];
extern const unsigned long long tessaline_module_media_so_size;
extern const unsigned char tessaline_module_player_so[];
extern const unsigned long long tessaline_module_player_so_size;
extern const unsigned char tessaline_module_speech_so[];
extern const unsigned long long tessaline_module_speech_so_size;
}

namespace tessaline::modules {

namespace {

struct Embedded {
  const unsigned char* bytes;
  const unsigned long long* size;
  const char* entry;
};

Embedded embedded(Module m) {
  switch (m) {
    case Module::Media: return {tessaline_module_media_so, &tessaline_module_media_so_size, "tessaline_media_module"};
    case Module::Player:
      return {tessaline_module_player_so, &tessaline_module_player_so_size, "tessaline_player_module"};
    case Module::Speech:
      return {tessaline_module_speech_so, &tessaline_module_speech_so_size, "tessaline_speech_module"};
  }
  throw std::runtime_error("unknown module");
}

std::runtime_error system_error(const char* what) { return std::runtime_error(std::string(what) + ": " + file_io::errno_text(errno)); }

InstallFn open_module(Module m) {
  Embedded e = embedded(m);
  std::string label = std::string("tessaline-") + name(m);
  int fd = ::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) throw system_error("memfd_create");
  if (auto w = file_io::write_all(fd, e.bytes, static_cast<std::size_t>(*e.size)); !w) {
    ::close(fd);
    throw std::runtime_error("writing the module: " + w.error());
  }
  // Nothing can change the module's bytes once they are written.
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);

  // The descriptor stays open for the life of the process: this path is the name the
  // dynamic loader (and a sanitizer's symboliser) knows the module by.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::string why = ::dlerror();
    ::close(fd);
    throw std::runtime_error(why);
  }
  void* entry = ::dlsym(handle, e.entry);
  if (!entry) throw std::runtime_error(std::string("missing entry point ") + e.entry);
  return reinterpret_cast<InstallFn>(entry);
}

struct Loaded {
  std::once_flag once;
  InstallFn entry = nullptr;
  std::string error;
};

}  // namespace

bool linked_in() { return false; }

InstallFn load(Module m) {
  // One load per process, however many cores it builds.
  static std::array<Loaded, kModules.size()> loaded;
  Loaded& l = loaded[static_cast<std::size_t>(m)];
  std::call_once(l.once, [&] {
    try {
      l.entry = open_module(m);
    } catch (const std::exception& e) {
      l.error = e.what();
    }
  });
  if (!l.entry) throw std::runtime_error(l.error);
  return l.entry;
}

}  // namespace tessaline::modules

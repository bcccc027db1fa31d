// The heavy libraries load with the first command that needs them: a tessaline-invoke
// session is watched through /proc/<pid>/maps while it answers calls.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "lib/module_loader.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

// A tessaline-invoke session driven one line at a time.
class Session {
 public:
  explicit Session(const fs::path& tool, const TempDir& home) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in this order: the pipe ends become its stdin and stdout, then
    // the four original descriptors are closed. A child that kept in[1] open would hold its own
    // input open and never see it end.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env_strings.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete; a later push_back could move the
    // strings and leave them dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = tool.string();
    char* argv[] = {path.data(), nullptr};
    // posix_spawn returns its error number instead of setting errno, so rc is kept for the check
    // below.
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. While it held out[1], reading from the session could
    // never reach end of file, even after the child had died.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (rc != 0) throw std::runtime_error("cannot start " + path);
  }
  // Closing to_ gives the child its end of input, on which it exits; waiting before that would
  // block for good.
  ~Session() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // Sends one call and answers its reply (events before it are skipped).
  Json call(const std::string& line) {
    std::fprintf(to_, "%s\n", line.c_str());
    // Without the flush the call could stay in the stdio buffer while both sides wait for each
    // other.
    std::fflush(to_);
    for (;;) {
      std::string reply;
      int c;
      while ((c = std::fgetc(from_)) != EOF && c != '\n') reply.push_back(static_cast<char>(c));
      // End of file counts as a lost session only when nothing was read; a last reply without a
      // line end is still parsed.
      if (c == EOF && reply.empty()) throw std::runtime_error("session ended before answering " + line);
      Json j = Json::parse(reply);
      if (!j.contains("event")) return j;
    }
  }

  // The maps file lists the path of each mapped file. The leading slash ties the match to the
  // start of a name, and the open end lets "libmpv.so" match a name with a version after it.
  bool has_loaded(const std::string& library) const {
    return read_file("/proc/" + std::to_string(pid_) + "/maps").find("/" + library) != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// An empty text stands for "no error", so searches in it find nothing.
std::string error_of(const Json& reply) { return reply.contains("err") ? reply["err"].dump() : ""; }

}  // namespace

TEST(ModuleLoading, HeavyLibrariesLoadWithTheFirstCommandThatNeedsThem) {
  TempDir home;
  Session s(invoke_tool_path(), home);
  EXPECT_EQ(s.call(R"({"cmd":"ping"})"), Json({{"ok", "pong"}}));
  EXPECT_EQ(s.call(R"({"cmd":"get_platform"})"), Json({{"ok", "linux"}}));
  // Neither of the two light calls may have pulled in a heavy library.
  for (const char* lib : {"libavformat.so", "libavcodec.so", "libmpv.so", "libonnxruntime.so", "libfreetype.so"})
    EXPECT_FALSE(s.has_loaded(lib)) << lib;

  // Each call's arguments are rejected by the module's own handler, after it loaded.
  struct Step {
    const char* call;
    const char* loads;
    std::vector<const char*> not_yet;
  };
  // The order matters: a loaded library stays mapped, so each step can only rule out those that
  // later steps bring in.
  const Step steps[] = {
      {R"({"cmd":"get_video_info","args":{}})", "libavformat.so", {"libmpv.so", "libonnxruntime.so"}},
      {R"({"cmd":"mpv_seek","args":{}})", "libmpv.so", {"libonnxruntime.so"}},
      {R"({"cmd":"vad_chunk_audio","args":{}})", "libonnxruntime.so", {}},
  };
  for (const Step& step : steps) {
    std::string e = error_of(s.call(step.call));
    EXPECT_NE(e.find("invalid args"), std::string::npos) << step.call << " -> " << e;
    EXPECT_TRUE(s.has_loaded(step.loads)) << step.loads;
    for (const char* lib : step.not_yet) EXPECT_FALSE(s.has_loaded(lib)) << lib << " after " << step.call;
  }
}

TEST(ModuleLoading, EveryModuleCommandIsServedThroughTheLoadedModule) {
  // A command the module does not register would answer "not found" only here, since
  // the linked-in test build registers the modules' own tables.
  TempDir home;
  Session s(invoke_tool_path(), home);
  for (auto m : modules::kModules) {
    for (std::string_view command : modules::commands(m)) {
      if (command == "mpv_init") continue;  // would start a player on the system's sound output
      // The argument x is a filler. Many calls may well fail on it, and that is fine: only an
      // unknown command or a module that did not load counts.
      std::string e = error_of(s.call(R"({"cmd":")" + std::string(command) + R"(","args":{"x":[]}})"));
      EXPECT_EQ(e.find("not found"), std::string::npos) << command << " -> " << e;
      EXPECT_EQ(e.find("Failed to load"), std::string::npos) << command << " -> " << e;
    }
  }
}

TEST(ModuleLoading, ACopiedExecutableCarriesItsModules) {
  TempDir home;
  // Only the executable is copied, into a directory with no modules beside it, so it cannot depend
  // on files next to the original.
  fs::copy_file(invoke_tool_path(), home / "tessaline-invoke");
  // Needs ffmpeg on the PATH; it makes a tone of 0.2 seconds.
  ASSERT_EQ(sh("ffmpeg -v error -f lavfi -i sine=duration=0.2 -y '" + (home / "tone.wav").string() + "'"), 0);
  std::string out = sh_output("'" + (home / "tessaline-invoke").string() + "' validate_relink_candidate '" +
                              Json({{"path", (home / "tone.wav").string()}}).dump() + "'");
  ASSERT_FALSE(out.empty());
  Json reply = Json::parse(out);
  // An "ok" needs the file to be really examined, unlike the refused arguments in the tests above.
  ASSERT_TRUE(reply.contains("ok")) << out;
  EXPECT_EQ(reply["ok"]["mediaKind"], "audio");
}

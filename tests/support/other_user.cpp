#include <testsupport/other_user.h>

#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <chrono>
#include <sstream>

namespace trovix::test {

namespace fs = std::filesystem;

std::vector<std::string> AsUserArguments(unsigned uid, const std::vector<std::string>& command) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> arguments{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return arguments;
}

ProgramCopy ProgramForUser(const fs::path& program, const fs::path& folder, unsigned uid,
                           const std::vector<std::string>& loaded) {
  ProgramCopy copy;
  std::error_code error;
  fs::create_directories(folder, error);
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(folder, open, error);
  std::vector<std::string> libraries = loaded;
  // What the program and the libraries it loads link, as "\tlibzavio32.so => /.../libzavio32.so (0x...)":
  // those the build folder has are the build's.
  std::vector<fs::path> linking{program};
  for (const std::string& name : loaded) linking.push_back(BinDir() / name);
  for (const fs::path& file : linking) {
    ChildProcess ldd("/usr/bin/ldd", {file.string()});
    if (ldd.Wait(std::chrono::seconds(60)) != 0) {
      copy.why = "ldd " + file.string() + " failed: " + ldd.Output();
      return copy;
    }
    std::istringstream lines(ldd.Output());
    for (std::string line; std::getline(lines, line);) {
      const size_t arrow = line.find(" => "), start = line.find_first_not_of(" \t");
      if (arrow != std::string::npos && start < arrow) libraries.push_back(line.substr(start, arrow - start));
    }
  }
  const fs::path target = folder / program.filename();
  fs::copy_file(program, target, fs::copy_options::overwrite_existing, error);
  for (const std::string& name : libraries) {
    if (!error && fs::exists(BinDir() / name))
      fs::copy_file(BinDir() / name, folder / name, fs::copy_options::overwrite_existing, error);
  }
  if (error) {
    copy.why = "copying " + program.string() + " to " + folder.string() + ": " + error.message();
    return copy;
  }
  const std::string id = std::to_string(uid);
  ChildProcess reach(kSetpriv, AsUserArguments(uid, {"/usr/bin/test", "-x", target.string()}));
  if (reach.Wait(std::chrono::seconds(60)) != 0) {
    copy.why = "uid " + id + " cannot run programs from " + folder.string() +
               " (a folder above it is closed to other users, or its file system does not allow programs)";
    return copy;
  }
  copy.program = target;
  copy.libraryPath = "LD_LIBRARY_PATH=" + folder.string();
  return copy;
}

}  // namespace trovix::test

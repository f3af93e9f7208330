#include <testsupport/scheduling.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/capability.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace trovix::test {

bool TaskOf(pid_t pid, pid_t tid, TaskScheduling* scheduling) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');  // the name may hold blanks
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  // Fields from the state (3rd) on: nice is the 19th, rt_priority the 40th, policy the 41st.
  std::string field;
  for (int number = 3; fields >> field; ++number) {
    if (number == 19) scheduling->nice = std::stoi(field);
    if (number == 40) scheduling->realtimePriority = std::stoi(field);
    if (number == 41) {
      scheduling->policy = std::stoi(field);
      return true;
    }
  }
  return false;
}

std::map<pid_t, TaskScheduling> TasksOf(pid_t pid) {
  std::map<pid_t, TaskScheduling> tasks;
  if (DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* entry = readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      pid_t tid = static_cast<pid_t>(std::stol(entry->d_name));
      TaskScheduling scheduling;
      if (TaskOf(pid, tid, &scheduling)) tasks[tid] = scheduling;
    }
    closedir(folder);
  }
  return tasks;
}

std::string Describe(const TaskScheduling& scheduling) {
  return "nice " + std::to_string(scheduling.nice) + " policy " + std::to_string(scheduling.policy) + " rt " +
         std::to_string(scheduling.realtimePriority);
}

std::chrono::milliseconds CpuTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  // From the state (3rd) on: utime is the 14th, stime the 15th, in clock ticks.
  std::string field;
  long long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& [tid, scheduling] : TasksOf(parent)) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(tid) + "/children");
    for (pid_t child; children >> child;) {
      std::string comm;
      std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), comm);
      if (comm == name) found.push_back(child);
    }
  }
  return found;
}

namespace {

bool HasNiceCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return data[0].effective & (1u << CAP_SYS_NICE);
}

}  // namespace

bool MayRaisePriority() {
  rlimit limit{};
  getrlimit(RLIMIT_NICE, &limit);
  return HasNiceCapability() || limit.rlim_cur >= 40;
}

bool MayUseRealTime() {
  // Capabilities are not the whole story (a cgroup may have no real-time
  // budget): try it on a thread of its own.
  bool allowed = false;
  std::thread([&] {
    sched_param parameter{};
    parameter.sched_priority = 1;
    allowed = sched_setscheduler(0, SCHED_RR, &parameter) == 0;
  }).join();
  return allowed;
}

bool GiveUpPriorityRaising() {
  prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);  // refused without CAP_SETPCAP: then nothing to drop
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) == 0) {
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    data[0].permitted &= ~(1u << CAP_SYS_NICE);
    data[0].inheritable &= ~(1u << CAP_SYS_NICE);
    syscall(SYS_capset, &header, data);
  }
  rlimit none{0, 0};
  setrlimit(RLIMIT_NICE, &none);
  setrlimit(RLIMIT_RTPRIO, &none);
  return !MayRaisePriority() && !MayUseRealTime();
}

bool ProgramsRegainPriorityRaising() {
  return geteuid() == 0 && prctl(PR_CAPBSET_READ, CAP_SYS_NICE, 0, 0, 0) == 1;
}

}  // namespace trovix::test

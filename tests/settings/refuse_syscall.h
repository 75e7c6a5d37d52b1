#pragma once
// Makes the kernel refuse one kind of system call in this process, as a
// file system or a kernel without some feature would: a seccomp filter, for
// forked children only, since it cannot be taken back. Header-only.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace tollimar::test {

// From now on the calls of syscall whose argument of that number has any of
// bits set fail with error; all other calls go through. Empty when the filter
// is in place.
inline std::string RefuseSyscall(long syscall, unsigned argument, std::uint32_t bits, int error) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
  (void)syscall, (void)argument, (void)bits, (void)error;
  return "skip: no seccomp filter for this architecture";
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  // Calls of another architecture have other numbers: they pass. The filter
  // looks at the argument's low half, first in memory on both of these.
  const auto argumentAt =
      static_cast<std::uint32_t>(offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t));
  sock_filter program[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, arch)},
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, kArchitecture},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, static_cast<std::uint32_t>(syscall)},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, argumentAt},
      {BPF_JMP | BPF_JSET | BPF_K, 0, 1, bits},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return "skip: no seccomp filter";
  }
  return {};
#endif
}

}  // namespace tollimar::test

// One process of the second-provider cases: this program makes its provider,
// then a module makes one, and the program prints on standard output whether
// the two are one ("providers one") or apart ("providers apart"). What zel
// says goes to standard error, for second_provider_test to read.
//
//   second_provider_case [--no-sockets] [--fork | --exec | --alone] MODULE
//
// MODULE is "linked" (the module this program was linked with) or a shared
// library and its entry, PATH:FUNCTION, opened with dlopen(RTLD_LOCAL).
//   --no-sockets  first a seccomp filter refuses socket(), as a sandbox may
//   --fork        a forked child makes the module's provider (and prints
//                 "child: ..."), then this process does
//   --exec        this process execs itself with --alone once its provider
//                 is made
//   --alone       only this program's provider
#include <dlfcn.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <zel/time_provider.hpp>

#if defined(ZEL_TEST_LINKED_MODULE)
#define ZEL_TEST_MODULE_FUNCTION2(name) zel_test_module_##name
#define ZEL_TEST_MODULE_FUNCTION(name) ZEL_TEST_MODULE_FUNCTION2(name)
extern "C" const void* ZEL_TEST_MODULE_FUNCTION(ZEL_TEST_LINKED_MODULE)(zel::FILETIME* ft);
#endif

namespace {

using module_function = const void* (*)(zel::FILETIME*);

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned this_arch = 0;
#endif

// EPERM for every socket(), as a sandbox without sockets answers.
bool refuse_sockets() {
    if (this_arch == 0) return false;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

module_function find_module(const std::string& module) {
#if defined(ZEL_TEST_LINKED_MODULE)
    if (module == "linked") return &ZEL_TEST_MODULE_FUNCTION(ZEL_TEST_LINKED_MODULE);
#endif
    const std::size_t colon = module.rfind(':');
    if (colon == std::string::npos) return nullptr;
    void* library = dlopen(module.substr(0, colon).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::printf("dlopen: %s\n", dlerror());
        return nullptr;
    }
    // Through void(*)(), the one cast between function types GCC accepts.
    return reinterpret_cast<module_function>(
        reinterpret_cast<void (*)()>(dlsym(library, module.substr(colon + 1).c_str())));
}

// The module's provider beside this program's; 0 when both keep the time.
int compare(const char* who, const std::string& module) {
    const module_function make = find_module(module);
    zel::FILETIME ft;
    const void* theirs = make ? make(&ft) : nullptr;
    if (!theirs) {
        std::printf("%sno provider from %s\n", who, module.c_str());
        return 1;
    }
    std::printf("%sproviders %s\n", who,
                theirs == &zel::time_provider::instance() ? "one" : "apart");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode;
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--no-sockets") == 0) {
        if (!refuse_sockets()) {
            std::printf("no seccomp here\n");
            return 77;
        }
        ++first;
    }
    if (first < argc && std::strncmp(argv[first], "--", 2) == 0) mode = argv[first++];
    if (first + 1 != argc) {
        std::fprintf(stderr, "usage: %s [--no-sockets] [--fork|--exec|--alone] MODULE\n", argv[0]);
        return 2;
    }
    const std::string module = argv[first];

    zel::FILETIME ft;
    if (!zel::time_provider::instance().get_file_time(&ft)) return 1;
    if (mode == "--alone") {
        std::printf("providers one\n");
        return 0;
    }
    if (mode == "--exec") {
        std::fflush(stdout);
        char alone[] = "--alone";
        char* again[] = {argv[0], alone, argv[first], nullptr};
        execv("/proc/self/exe", again);
        std::printf("execv: %s\n", std::strerror(errno));
        return 1;
    }
    if (mode == "--fork") {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) _exit(compare("child: ", module));
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return 1;
        }
    }
    return compare("", module);
}

// The embedded DuckDB's guard against special files, loaded by the Python
// worker (and a notebook kernel) beside libduckdb.so. Every path DuckDB
// reads or writes, whatever SQL form named it (a COPY target in any quoting,
// EXPORT DATABASE, ATTACH, read_csv ...), reaches the system through its
// own calls to open, fopen and, for an extension it loads, that extension's
// calls. Those calls of libduckdb.so, and of each extension loaded through
// its dlopen, are pointed here: the file is opened with O_NONBLOCK (a FIFO
// never holds the open) and refused unless fstat says it is a regular file
// or a folder. A FIFO, a device or a socket would hold the statement in the
// system beyond any interrupt, or pour rows into a device.
//
// A refusal fails the open with EPERM and notes the path among the last
// few refused (veltrane_refused_path): DuckDB may open a file on a thread
// of its own, and its error names the path, so the worker can say why.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define kRefusedKept 8
static pthread_mutex_t refusals = PTHREAD_MUTEX_INITIALIZER;
static char refused_paths[kRefusedKept][4096];
static unsigned refused_count;

static void note_refusal(const char* path) {
  pthread_mutex_lock(&refusals);
  snprintf(refused_paths[refused_count % kRefusedKept], sizeof refused_paths[0], "%s", path);
  ++refused_count;
  pthread_mutex_unlock(&refusals);
}

static int is_plain(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

static int guarded_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | __O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  int fd = open(path, flags | O_NONBLOCK, mode);
  if (fd < 0) {
    // A FIFO that no one reads fails a non-blocking open for writing.
    struct stat st;
    const int e = errno;
    if (e == ENXIO && stat(path, &st) == 0 && !is_plain(st.st_mode)) {
      note_refusal(path);
      errno = EPERM;
      return -1;
    }
    errno = e;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !is_plain(st.st_mode)) {
    close(fd);
    note_refusal(path);
    errno = EPERM;
    return -1;
  }
  if (!(flags & O_NONBLOCK)) {
    const int now = fcntl(fd, F_GETFL);
    if (now < 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) < 0) {
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
  }
  return fd;
}

static FILE* guarded_fopen(const char* path, const char* mode) {
  int flags = 0;
  const int plus = strchr(mode, '+') != NULL;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return NULL;
  }
  if (strchr(mode, 'x')) flags |= O_EXCL;
  if (strchr(mode, 'e')) flags |= O_CLOEXEC;
  const int fd = guarded_open(path, flags, 0666);
  if (fd < 0) return NULL;
  FILE* f = fdopen(fd, mode);
  if (!f) {
    const int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

static void* guarded_dlopen(const char* file, int mode);

struct Replacement {
  const char* name;
  void* with;
};

static const struct Replacement kReplacements[] = {
    {"open", (void*)guarded_open},     {"open64", (void*)guarded_open},   {"fopen", (void*)guarded_fopen},
    {"fopen64", (void*)guarded_fopen}, {"dlopen", (void*)guarded_dlopen},
};

static void* replacement_for(const char* name) {
  for (size_t i = 0; i < sizeof kReplacements / sizeof kReplacements[0]; ++i)
    if (strcmp(kReplacements[i].name, name) == 0) return kReplacements[i].with;
  return NULL;
}

// The loader relocates most dynamic entries in place; not all of them.
static ElfW(Addr) dyn_address(ElfW(Addr) base, ElfW(Addr) value) { return value < base ? base + value : value; }

// Points the object's imports of the replaced functions here; the count of
// slots that hold a replacement afterwards.
static int patch_object(const struct dl_phdr_info* info) {
  const ElfW(Dyn)* dyn = NULL;
  ElfW(Addr) relro_start = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type == PT_DYNAMIC) dyn = (const ElfW(Dyn)*)(info->dlpi_addr + ph->p_vaddr);
    if (ph->p_type == PT_GNU_RELRO) {
      relro_start = info->dlpi_addr + ph->p_vaddr;
      relro_end = relro_start + ph->p_memsz;
    }
  }
  if (!dyn) return 0;
  const ElfW(Sym)* symtab = NULL;
  const char* strtab = NULL;
  const ElfW(Rela)* tables[2] = {NULL, NULL};
  size_t sizes[2] = {0, 0};
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    const ElfW(Addr) base = info->dlpi_addr;
    switch (dyn->d_tag) {
      case DT_SYMTAB: symtab = (const ElfW(Sym)*)dyn_address(base, dyn->d_un.d_ptr); break;
      case DT_STRTAB: strtab = (const char*)dyn_address(base, dyn->d_un.d_ptr); break;
      case DT_JMPREL: tables[0] = (const ElfW(Rela)*)dyn_address(base, dyn->d_un.d_ptr); break;
      case DT_PLTRELSZ: sizes[0] = dyn->d_un.d_val; break;
      case DT_RELA: tables[1] = (const ElfW(Rela)*)dyn_address(base, dyn->d_un.d_ptr); break;
      case DT_RELASZ: sizes[1] = dyn->d_un.d_val; break;
      default: break;
    }
  }
  if (!symtab || !strtab) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  int patched = 0;
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)* r = &tables[t][i];
      const unsigned type = ELF64_R_TYPE(r->r_info);
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
      void* with = replacement_for(strtab + symtab[ELF64_R_SYM(r->r_info)].st_name);
      if (!with) continue;
      void** slot = (void**)(info->dlpi_addr + r->r_offset);
      if (*slot != with) {
        const ElfW(Addr) at = (ElfW(Addr))slot;
        const int read_only = at >= relro_start && at < relro_end;
        void* start = (void*)(at & ~(ElfW(Addr))(page - 1));
        if (read_only && mprotect(start, (size_t)page, PROT_READ | PROT_WRITE) != 0) continue;
        __atomic_store_n(slot, with, __ATOMIC_SEQ_CST);
        if (read_only) mprotect(start, (size_t)page, PROT_READ);
      }
      ++patched;
    }
  }
  return patched;
}

static int ends_with(const char* text, const char* tail) {
  const size_t n = strlen(text), m = strlen(tail);
  return n >= m && strcmp(text + n - m, tail) == 0;
}

struct Wanted {
  const char* path;  // NULL: DuckDB's extensions
  int patched;
};

static int visit(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct Wanted* wanted = data;
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  const int match = wanted->path ? strcmp(name, wanted->path) == 0 : ends_with(name, ".duckdb_extension");
  if (match) wanted->patched += patch_object(info);
  return 0;
}

static pthread_mutex_t patching = PTHREAD_MUTEX_INITIALIZER;

static int patch(const char* path) {
  struct Wanted wanted = {path, 0};
  pthread_mutex_lock(&patching);
  dl_iterate_phdr(visit, &wanted);
  pthread_mutex_unlock(&patching);
  return wanted.patched;
}

static void* guarded_dlopen(const char* file, int mode) {
  void* handle = dlopen(file, mode);
  if (handle) patch(NULL);
  return handle;
}

// Guards the loaded libduckdb.so named by `loaded_path` (as the loader
// names it: the path it was opened with). Gives the number of its calls
// now guarded: none means the guard is not in place.
int veltrane_guard_duckdb(const char* loaded_path) { return patch(loaded_path); }

// The path of the `back`-th most recent refusal (0: the last) copied into
// `buf`; 0 when fewer were kept.
int veltrane_refused_path(unsigned back, char* buf, size_t size) {
  int found = 0;
  pthread_mutex_lock(&refusals);
  if (back < kRefusedKept && back < refused_count) {
    snprintf(buf, size, "%s", refused_paths[(refused_count - 1 - back) % kRefusedKept]);
    found = 1;
  }
  pthread_mutex_unlock(&refusals);
  return found;
}

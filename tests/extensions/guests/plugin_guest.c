// A test plug-in: WASI files through the C library, blocks through "vorn_plugin".
//   read_file     reads the path given as input, answers "got: <bytes>" or "error: <errno text>"
//   write_file    input "<path>\n<data>": writes the data, answers "written" or the error
//   log_record    hands the input to ext_host_log as a log record, answers "logged"
//   stat_path     answers "file <size>" or "dir" for the path given as input, or the error
//   make_dir      makes the folder given as input, answers "made" or the error
//   shout         prints to stdout, answers the input
//   fail          returns 3
//   spin          never returns
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define PLUGIN(name) __attribute__((import_module("vorn_plugin"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

PLUGIN(input) int64_t vp_input(void);
PLUGIN(alloc) int64_t vp_alloc(int64_t);
PLUGIN(length) int64_t vp_length(int64_t);
PLUGIN(load) int32_t vp_load(int64_t, void*, int32_t);
PLUGIN(store) int32_t vp_store(int64_t, const void*, int32_t);
PLUGIN(output) void vp_output(int64_t);
__attribute__((import_module("vorn_user"), import_name("ext_host_log"))) void ext_host_log(int64_t);

static char* read_input(int* len) {
  int64_t h = vp_input();
  *len = (int)vp_length(h);
  char* buf = malloc((size_t)*len + 1);
  vp_load(h, buf, *len);
  buf[*len] = 0;
  return buf;
}

static void answer(const char* text, int len) {
  int64_t h = vp_alloc(len);
  vp_store(h, text, len);
  vp_output(h);
}

static void answer_str(const char* s) { answer(s, (int)strlen(s)); }

EXPORT(read_file) int read_file(void) {
  int len;
  char* path = read_input(&len);
  FILE* f = fopen(path, "rb");
  if (!f) {
    char msg[256];
    snprintf(msg, sizeof msg, "error: %s", strerror(errno));
    answer_str(msg);
    return 0;
  }
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  char out[4200];
  int m = snprintf(out, sizeof out, "got: %.*s", (int)n, buf);
  answer(out, m);
  return 0;
}

EXPORT(write_file) int write_file(void) {
  int len;
  char* in = read_input(&len);
  char* nl = strchr(in, '\n');
  if (!nl) return 2;
  *nl = 0;
  FILE* f = fopen(in, "wb");
  if (!f) {
    char msg[256];
    snprintf(msg, sizeof msg, "error: %s", strerror(errno));
    answer_str(msg);
    return 0;
  }
  fputs(nl + 1, f);
  fclose(f);
  answer_str("written");
  return 0;
}

static void answer_errno(void) {
  char msg[256];
  snprintf(msg, sizeof msg, "error: %s", strerror(errno));
  answer_str(msg);
}

EXPORT(stat_path) int stat_path(void) {
  int len;
  char* path = read_input(&len);
  struct stat st;
  if (stat(path, &st) != 0) {
    answer_errno();
    return 0;
  }
  char out[64];
  if (S_ISDIR(st.st_mode)) {
    answer_str("dir");
  } else {
    snprintf(out, sizeof out, "file %lld", (long long)st.st_size);
    answer_str(out);
  }
  return 0;
}

EXPORT(make_dir) int make_dir(void) {
  int len;
  char* path = read_input(&len);
  if (mkdir(path, 0755) != 0) {
    answer_errno();
    return 0;
  }
  answer_str("made");
  return 0;
}

EXPORT(log_record) int log_record(void) {
  ext_host_log(vp_input());
  ext_host_log(12345);  // a handle that names nothing
  answer_str("logged");
  return 0;
}

EXPORT(shout) int shout(void) {
  int len;
  char* in = read_input(&len);
  printf("hello from the plug-in\n");
  fflush(stdout);
  answer(in, len);
  return 0;
}

EXPORT(fail) int fail(void) { return 3; }

EXPORT(spin) int spin(void) {
  for (;;) {
  }
}

// A test extension backend. The request is a JSON array of strings; the first is the action.
//   echo            answers the request document unchanged
//   write P D       writes D to P, answers "ok" or the host's error text
//   read P          answers the file's bytes or the host's error text
//   write-joined A B D, read-joined A B: the same on the path A followed by B, which the request
//                   therefore does not name
//   answer T        answers T exactly
//   loop            never returns
//   alloc-loop P    makes ext_allocate spin, then reads P
//   grow N          answers memory.grow(N) in decimal
//   random N        answers "<status>:<length>" of host_crypto_random_bytes(N)
//   hold P MS       writes P, then waits MS milliseconds by the host clock
//   log L T         host_log(L, T), answers "logged"
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define IMPORT(name) __attribute__((import_module("env"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

IMPORT(host_file_read) int host_file_read(const char*, int, char**, int*);
IMPORT(host_file_write) int host_file_write(const char*, int, const char*, int, char**, int*);
IMPORT(host_crypto_random_bytes) int host_crypto_random_bytes(int, char**, int*);
IMPORT(host_now_millis) int64_t host_now_millis(void);
IMPORT(host_log) void host_log(int, const char*, int);

static volatile int spin_in_allocate;

// Set by a constructor, which runs only when the host calls the module's "_initialize".
// (Volatile, so that the compiler cannot run the constructor itself while it builds the module.)
static volatile int constructed;
__attribute__((constructor)) static void construct(void) { constructed = 1; }

EXPORT(ext_allocate) void* ext_allocate(int n) {
  while (spin_in_allocate) {
  }
  return malloc(n ? (size_t)n : 1);
}
EXPORT(ext_deallocate) void ext_deallocate(void* p, int n) {
  (void)n;
  free(p);
}

static int64_t answer(const char* p, int n) {
  char* out = malloc(n ? (size_t)n : 1);
  memcpy(out, p, (size_t)n);
  return ((int64_t)(uint32_t)(uintptr_t)out << 32) | (uint32_t)n;
}
static int64_t answer_str(const char* s) { return answer(s, (int)strlen(s)); }

// Parses the next JSON string at *p into a fresh NUL-terminated buffer (escapes \" \\ \n \/).
static char* next_string(const char** p, const char* end, int* len) {
  while (*p < end && **p != '"') ++*p;
  if (*p >= end) return 0;
  ++*p;
  char* out = malloc((size_t)(end - *p) + 1);
  int n = 0;
  while (*p < end && **p != '"') {
    char c = *(*p)++;
    if (c == '\\' && *p < end) {
      c = *(*p)++;
      if (c == 'n') c = '\n';
    }
    out[n++] = c;
  }
  ++*p;
  out[n] = 0;
  *len = n;
  return out;
}

static char* utoa(unsigned v, char* buf) {
  char tmp[16];
  int n = 0;
  do tmp[n++] = (char)('0' + v % 10);
  while (v /= 10);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = 0;
  return buf + n;
}

EXPORT(ext_execute) int64_t ext_execute(const char* req, int req_len) {
  const char* p = req;
  const char* end = req + req_len;
  int alen = 0, l1 = 0, l2 = 0;
  char* action = next_string(&p, end, &alen);
  char* a1 = next_string(&p, end, &l1);
  char* a2 = next_string(&p, end, &l2);
  if (action && a1 && a2 && (!strcmp(action, "write-joined") || !strcmp(action, "read-joined"))) {
    char* joined = malloc((size_t)(l1 + l2) + 1);
    memcpy(joined, a1, (size_t)l1);
    memcpy(joined + l1, a2, (size_t)l2 + 1);
    action[strlen(action) - 7] = 0;
    a1 = joined;
    l1 += l2;
    a2 = next_string(&p, end, &l2);
  }
  if (!action) return answer_str("no action");
  if (!strcmp(action, "echo")) return answer(req, req_len);
  if (!strcmp(action, "answer")) return answer(a1, l1);
  if (!strcmp(action, "constructed")) return answer_str(constructed ? "yes" : "no");
  if (!strcmp(action, "loop")) {
    for (;;) {
    }
  }
  if (!strcmp(action, "write") || !strcmp(action, "hold")) {
    char* err = 0;
    int err_len = 0;
    int st = host_file_write(a1, l1, a2 ? a2 : "", a2 ? l2 : 0, &err, &err_len);
    if (st != 0) return err ? answer(err, err_len) : answer_str("write failed");
    if (!strcmp(action, "hold")) {
      int64_t until = host_now_millis() + atoi(a2);
      while (host_now_millis() < until) {
      }
    }
    return answer_str("ok");
  }
  if (!strcmp(action, "read") || !strcmp(action, "alloc-loop")) {
    if (!strcmp(action, "alloc-loop")) spin_in_allocate = 1;
    char* out = 0;
    int out_len = 0;
    int st = host_file_read(a1, l1, &out, &out_len);
    if (st == 2) return answer_str("status 2");
    return answer(out, out_len);
  }
  if (!strcmp(action, "grow")) {
    char buf[16];
    int r = __builtin_wasm_memory_grow(0, (unsigned)atoi(a1));
    if (r < 0) return answer_str("-1");
    utoa((unsigned)r, buf);
    return answer_str(buf);
  }
  if (!strcmp(action, "random")) {
    char* out = 0;
    int out_len = 0;
    int st = host_crypto_random_bytes(atoi(a1), &out, &out_len);
    char buf[32];
    char* q = utoa((unsigned)st, buf);
    *q++ = ':';
    utoa((unsigned)out_len, q);
    return answer_str(buf);
  }
  if (!strcmp(action, "log")) {
    host_log(atoi(a1), a2, l2);
    return answer_str("logged");
  }
  return answer_str("unknown action");
}

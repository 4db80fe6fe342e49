/* A minimal host program: loads libquarnkit.so the way a language binding
 * does, calls a few "test/" paths in BSON and in JSON mode and prints the
 * answers; given the port of a device chain (scripts/run-example.sh starts
 * the simulated one), it then opens the chain over TCP in both encodings,
 * sends generic commands, prints the replies and an alert event, and closes
 * and frees the connection; given a device-database file as well, it then
 * identifies every device of the chain and prints its identity and axes,
 * homes the integrated stage, moves it to 25 mm and by -5 mm, reads its
 * position back in millimetres, and last runs a live PVT sequence of three
 * points (in millimetres and milliseconds, the first two without
 * velocities) on it and prints where it stopped.
 * Usage: host_example [path/to/libquarnkit.so [device-chain-port [database-file]]]
 *
 * Built with QRN_LINKED defined, it is linked against the installed library
 * instead (pkg-config or the CMake package, see examples/installed/); the
 * library path argument is then ignored. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef QRN_LINKED
#include <quarnkit/quarnkit.h>
#else
#include <dlfcn.h>
#endif

#ifndef QRN_LIBRARY_PATH
#define QRN_LIBRARY_PATH "libquarnkit.so"
#endif

typedef void (*callback_fn)(void*, long long);

static struct {
  int32_t (*call)(void*, long long, callback_fn, uint8_t);
  void* (*call_sync)(void*);
  void (*free_buf)(void*);
  void (*set_serialization_mode)(int32_t);
  void (*set_event_mode)(uint8_t);
  void (*set_event_handler)(long long, callback_fn);
} qrn;

static int failures = 0;

static void check(int ok, const char* what) {
  printf("  %s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) failures++;
}

/* ---- little-endian helpers and buffer building ---------------------------- */

static uint32_t rd32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void wr32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

/* A growing byte string. */
typedef struct {
  uint8_t data[4096];
  size_t len;
} bytes;

static void put(bytes* b, const void* p, size_t n) {
  if (b->len + n > sizeof b->data) {
    fprintf(stderr, "example buffer too small\n");
    exit(2);
  }
  memcpy(b->data + b->len, p, n);
  b->len += n;
}

static void put32(bytes* b, uint32_t v) {
  uint8_t t[4];
  wr32(t, v);
  put(b, t, 4);
}

/* Minimal BSON writer: a document is started, filled and then ended, which
 * writes its length into the first four bytes. */
static size_t bson_begin(bytes* b) {
  size_t at = b->len;
  put32(b, 0);
  return at;
}

static void bson_end(bytes* b, size_t at) {
  uint8_t zero = 0;
  put(b, &zero, 1);
  wr32(b->data + at, (uint32_t)(b->len - at));
}

static void bson_key(bytes* b, uint8_t type, const char* key) {
  put(b, &type, 1);
  put(b, key, strlen(key) + 1);
}

static void bson_string(bytes* b, const char* key, const char* value) {
  bson_key(b, 0x02, key);
  put32(b, (uint32_t)strlen(value) + 1);
  put(b, value, strlen(value) + 1);
}

static void bson_int32(bytes* b, const char* key, int32_t value) {
  bson_key(b, 0x10, key);
  put32(b, (uint32_t)value);
}

static void bson_bool(bytes* b, const char* key, int value) {
  uint8_t v = value ? 1 : 0;
  bson_key(b, 0x08, key);
  put(b, &v, 1);
}

/* A call buffer from its parts. */
static void* make_request(const bytes* parts, int count) {
  bytes out;
  out.len = 0;
  put32(&out, 0);
  for (int i = 0; i < count; i++) {
    put32(&out, (uint32_t)parts[i].len);
    put(&out, parts[i].data, parts[i].len);
  }
  wr32(out.data, (uint32_t)out.len);
  void* copy = malloc(out.len);
  memcpy(copy, out.data, out.len);
  return copy;
}

static void set_text(bytes* b, const char* text) {
  b->len = 0;
  put(b, text, strlen(text));
}

/* ---- printing answers ------------------------------------------------------ */

static void print_bson(const uint8_t* p, size_t len, int depth);

static void print_bson_value(uint8_t type, const uint8_t* v, size_t room, int depth) {
  switch (type) {
    case 0x01: {
      double d;
      if (room < 8) return;
      memcpy(&d, v, 8);
      printf("%g\n", d);
      break;
    }
    case 0x02:
      if (room < 5) return;
      printf("\"%.*s\"\n", (int)(rd32(v) ? rd32(v) - 1 : 0), (const char*)v + 4);
      break;
    case 0x03:
    case 0x04:
      printf("%s\n", type == 0x03 ? "{" : "[");
      print_bson(v, room, depth + 1);
      printf("%*s%s\n", depth * 2, "", type == 0x03 ? "}" : "]");
      break;
    case 0x08: printf("%s\n", room && v[0] ? "true" : "false"); break;
    case 0x0A: printf("null\n"); break;
    case 0x10: printf("%d\n", room >= 4 ? (int32_t)rd32(v) : 0); break;
    case 0x12: {
      int64_t i = 0;
      if (room >= 8) memcpy(&i, v, 8);
      printf("%lld\n", (long long)i);
      break;
    }
    default: printf("(type 0x%02x)\n", type);
  }
}

/* Element sizes of the types the library writes; 0 for an unknown type. */
static size_t bson_value_size(uint8_t type, const uint8_t* v, size_t room) {
  switch (type) {
    case 0x01: return 8;
    case 0x02: return room >= 4 ? 4 + (size_t)rd32(v) : room + 1;
    case 0x03:
    case 0x04: return room >= 4 ? (size_t)rd32(v) : room + 1;
    case 0x08: return 1;
    case 0x0A: return 0;
    case 0x10: return 4;
    case 0x12: return 8;
    default: return room + 1;
  }
}

static void print_bson(const uint8_t* p, size_t len, int depth) {
  if (len < 5 || rd32(p) > len) return;
  size_t end = rd32(p) - 1, i = 4;
  while (i < end) {
    uint8_t type = p[i++];
    const char* key = (const char*)p + i;
    size_t klen = strnlen(key, end - i);
    i += klen + 1;
    if (i > end) return;
    size_t size = bson_value_size(type, p + i, end - i);
    if (size > end - i) return;
    printf("%*s%s: ", depth * 2, "", key);
    print_bson_value(type, p + i, size, depth);
    i += size;
  }
}

/* Prints every part of a buffer; returns the "response" field of the first
 * part (the envelope) or -1 when it cannot be found. */
static int print_buffer(const uint8_t* buf, int json) {
  uint32_t total = rd32(buf);
  int response = -1;
  printf("  buffer of %u bytes\n", total);
  for (uint32_t pos = 4, part = 1; pos + 4 <= total; part++) {
    uint32_t len = rd32(buf + pos);
    pos += 4;
    if (len > total - pos) break;
    printf("  part %u (%u bytes):%s", part, len, json ? " " : "\n");
    if (json) {
      printf("%.*s\n", (int)len, (const char*)buf + pos);
      if (part == 1) {
        const char* r = strstr((const char*)buf + pos, "\"response\":");
        if (r && r < (const char*)buf + pos + len) response = atoi(r + 11);
      }
    } else {
      print_bson(buf + pos, len, 2);
      if (part == 1 && len > 20 && memcmp(buf + pos + 5, "response", 9) == 0)
        response = (int32_t)rd32(buf + pos + 14);
    }
    pos += len;
  }
  return response;
}

static int contains(const uint8_t* buf, const char* text) {
  uint32_t total = rd32(buf);
  size_t n = strlen(text);
  for (uint32_t i = 0; i + n <= total; i++)
    if (memcmp(buf + i, text, n) == 0) return 1;
  return 0;
}

/* ---- callbacks ------------------------------------------------------------- */

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int async_done = 0;
static int events_seen = 0;

static void on_async(void* buf, long long tag) {
  printf("  async answer for tag %lld\n", tag);
  int ok = print_buffer(buf, 1) == 0;
  pthread_mutex_lock(&mu);
  async_done = ok ? 1 : -1;
  pthread_cond_signal(&cv);
  pthread_mutex_unlock(&mu);
}

static int events_json = 1; /* the encoding events arrive in */
static int alerts_seen = 0;
static int disconnects_seen = 0;

static void on_event(void* buf, long long tag) {
  printf("  event (handler tag %lld)\n", tag);
  print_buffer(buf, events_json);
  pthread_mutex_lock(&mu);
  if (contains(buf, "testing event data")) events_seen++;
  if (contains(buf, "interface/alert")) alerts_seen++;
  if (contains(buf, "interface/disconnected")) disconnects_seen++;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}

/* Waits up to 5 s until *counter reaches want. */
static int wait_count(int* counter, int want) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 5;
  pthread_mutex_lock(&mu);
  while (*counter < want && pthread_cond_timedwait(&cv, &mu, &until) == 0) {
  }
  int ok = *counter >= want;
  pthread_mutex_unlock(&mu);
  return ok;
}

/* The int32 value of the first "key" in the answer's record part (BSON or
 * JSON); fallback when absent. */
static int32_t answer_int(const uint8_t* buf, int json, const char* key, int32_t fallback) {
  uint32_t total = rd32(buf);
  size_t n = strlen(key);
  for (uint32_t i = 0; i + n + 2 <= total; i++) {
    if (json && buf[i] == '"' && memcmp(buf + i + 1, key, n) == 0 && buf[i + n + 1] == '"' &&
        buf[i + n + 2] == ':')
      return (int32_t)atoi((const char*)buf + i + n + 3);
    if (!json && buf[i] == 0x10 && memcmp(buf + i + 1, key, n) == 0 && buf[i + n + 1] == 0 &&
        i + n + 6 <= total)
      return (int32_t)rd32(buf + i + n + 2);
  }
  return fallback;
}

/* ---- a device chain --------------------------------------------------------- */

/* One request in the current encoding: the path and a record whose fields
 * are given once as BSON-writing code and once as JSON text. */
typedef void (*bson_fields)(bytes* b, const void* arg);

static uint8_t* call_path(int json, const char* path, bson_fields fields, const void* arg,
                          const char* json_record) {
  bytes parts[2];
  if (json) {
    char env[128];
    snprintf(env, sizeof env, "{\"request\":\"%s\"}", path);
    set_text(&parts[0], env);
    set_text(&parts[1], json_record);
  } else {
    parts[0].len = 0;
    size_t doc = bson_begin(&parts[0]);
    bson_string(&parts[0], "request", path);
    bson_end(&parts[0], doc);
    parts[1].len = 0;
    doc = bson_begin(&parts[1]);
    fields(&parts[1], arg);
    bson_end(&parts[1], doc);
  }
  void* req = make_request(parts, 2);
  printf("\n[%s] %s %s\n", json ? "JSON" : "BSON", path, json_record);
  uint8_t* res = qrn.call_sync(req);
  free(req);
  return res;
}

struct open_args {
  int port;
};
static void open_fields(bytes* b, const void* arg) {
  bson_int32(b, "interfaceType", 1); /* TCP */
  bson_string(b, "hostName", "127.0.0.1");
  bson_int32(b, "port", ((const struct open_args*)arg)->port);
}

struct command_args {
  int32_t id, device, axis;
  const char* text;
};
static void command_fields(bytes* b, const void* arg) {
  const struct command_args* c = arg;
  bson_int32(b, "interfaceId", c->id);
  bson_int32(b, "device", c->device);
  bson_int32(b, "axis", c->axis);
  bson_string(b, "command", c->text);
  bson_bool(b, "checkErrors", 1);
}

static void id_fields(bytes* b, const void* arg) {
  bson_int32(b, "interfaceId", *(const int32_t*)arg);
}

/* Sends one generic command; returns the answer's "response" (0 is Ok). */
static int generic(int json, const char* path, int32_t id, int32_t device, int32_t axis,
                   const char* text, const char* expect) {
  char record[256];
  snprintf(record, sizeof record,
           "{\"interfaceId\":%d,\"device\":%d,\"axis\":%d,\"command\":\"%s\",\"checkErrors\":true}",
           id, device, axis, text);
  struct command_args args = {id, device, axis, text};
  uint8_t* res = call_path(json, path, command_fields, &args, record);
  int response = print_buffer(res, json);
  int ok = response == 0 && (!expect || contains(res, expect));
  qrn.free_buf(res);
  return ok;
}

static void run_device_chain(int port) {
  qrn.set_event_handler(7, on_event);
  qrn.set_event_mode(0);
  for (int json = 0; json <= 1; json++) {
    qrn.set_serialization_mode(json);
    events_json = json;
    pthread_mutex_lock(&mu);
    alerts_seen = disconnects_seen = 0;
    pthread_mutex_unlock(&mu);

    char record[128];
    snprintf(record, sizeof record, "{\"interfaceType\":1,\"hostName\":\"127.0.0.1\",\"port\":%d}",
             port);
    struct open_args open = {port};
    uint8_t* res = call_path(json, "interface/open", open_fields, &open, record);
    int opened = print_buffer(res, json) == 0;
    int32_t id = answer_int(res, json, "interfaceId", 0);
    qrn.free_buf(res);
    check(opened && id > 0, "the chain is open");
    if (!opened) continue;

    check(generic(json, "interface/generic_command", id, 1, 1, "set maxspeed 50000", "OK"),
          "device 1 axis 1 takes a setting");
    check(generic(json, "interface/generic_command", id, 1, 1, "get maxspeed", "50000"),
          "and reads it back");
    check(generic(json, "interface/generic_command_multi_response", id, 0, 0, "", "IDLE"),
          "every device answers a broadcast");
    check(generic(json, "interface/generic_command", id, 2, 1, "move abs 2000", "BUSY"),
          "device 2 axis 1 starts moving");
    check(wait_count(&alerts_seen, 1), "an alert tells that it stopped");
    check(generic(json, "interface/generic_command", id, 2, 1, "get pos", "2000"),
          "it stopped at the target");

    char idRecord[64];
    snprintf(idRecord, sizeof idRecord, "{\"interfaceId\":%d}", id);
    res = call_path(json, "interface/close", id_fields, &id, idRecord);
    check(print_buffer(res, json) == 0 && disconnects_seen == 1,
          "closing raised interface/disconnected before it returned");
    qrn.free_buf(res);
    res = call_path(json, "interface/free", id_fields, &id, idRecord);
    check(print_buffer(res, json) == 0, "the connection is freed");
    qrn.free_buf(res);
  }
}

/* ---- identification ---------------------------------------------------------- */

/* In JSON only: every record is one line of text. */
static uint8_t* call_json(const char* path, const char* record) {
  bytes parts[2];
  char env[128];
  snprintf(env, sizeof env, "{\"request\":\"%s\"}", path);
  set_text(&parts[0], env);
  set_text(&parts[1], record);
  void* req = make_request(parts, 2);
  printf("\n%s %s\n", path, record);
  uint8_t* res = qrn.call_sync(req);
  free(req);
  return res;
}

/* Calls the path and prints the answer; returns 1 when it is Ok. */
static int call_ok(const char* path, const char* record) {
  uint8_t* res = call_json(path, record);
  int ok = print_buffer(res, 1) == 0;
  qrn.free_buf(res);
  return ok;
}

/* ---- moving an axis ------------------------------------------------------------ */

/* The integrated stage (device 2, axis 1) is homed, moved to 25 mm and then
 * by -5 mm, each time waiting until it stands still, and its position is
 * read back in millimetres. */
static void move_stage(int32_t id) {
  char record[512];
  const char* mm = "Length:millimetres";
  printf("\n-- moving the stage of device 2 --\n");
  snprintf(record, sizeof record, "{\"interfaceId\":%d,\"device\":2,\"axis\":1,\"waitUntilIdle\":true}", id);
  check(call_ok("device/home", record), "the stage is homed");
  snprintf(record, sizeof record,
           "{\"interfaceId\":%d,\"device\":2,\"axis\":1,\"type\":0,\"arg\":25,\"unit\":\"%s\","
           "\"waitUntilIdle\":true}",
           id, mm);
  check(call_ok("device/move", record), "the stage moved to 25 mm");
  snprintf(record, sizeof record,
           "{\"interfaceId\":%d,\"device\":2,\"axis\":1,\"type\":1,\"arg\":-5,\"unit\":\"%s\","
           "\"waitUntilIdle\":true}",
           id, mm);
  check(call_ok("device/move", record), "the stage moved by -5 mm");
  snprintf(record, sizeof record,
           "{\"interfaceId\":%d,\"device\":2,\"axis\":1,\"setting\":\"pos\",\"unit\":\"%s\"}", id, mm);
  check(call_ok("device/get_setting", record), "the position in millimetres");
}

/* ---- a PVT sequence ------------------------------------------------------------ */

/* The number after the first "key" of a JSON answer; fallback when absent. */
static double answer_double_json(const uint8_t* buf, const char* key, double fallback) {
  uint32_t total = rd32(buf);
  size_t n = strlen(key);
  for (uint32_t i = 0; i + n + 3 < total; i++)
    if (buf[i] == '"' && memcmp(buf + i + 1, key, n) == 0 && buf[i + n + 1] == '"' && buf[i + n + 2] == ':') {
      char text[64];
      size_t len = 0;
      for (uint32_t j = i + n + 3; j < total && len + 1 < sizeof text && strchr("+-.0123456789eE", buf[j]); j++)
        text[len++] = (char)buf[j];
      text[len] = 0;
      return len ? atof(text) : fallback;
    }
  return fallback;
}

/* The stage of device 2 runs a live PVT sequence of three points in
 * millimetres and milliseconds: the first two without velocities (the
 * library computes each from its neighbours once the next point is known),
 * the last with velocity 0 so that the stage stops there. Then it waits
 * until the sequence is done and prints where the stage stopped. */
static void pvt_stage(int32_t id) {
  char record[512];
  char address[128];
  const char* mm = "Length:millimetres";
  const double at[3] = {22, 24, 23};
  printf("\n-- a PVT sequence on the stage of device 2 --\n");
  snprintf(address, sizeof address, "\"interfaceId\":%d,\"device\":2,\"streamId\":1,\"pvt\":true", id);
  snprintf(record, sizeof record, "{%s,\"axes\":[1]}", address);
  check(call_ok("device/stream_setup_live", record), "the PVT sequence is live on axis 1");
  for (int i = 0; i < 3; i++) {
    const char* velocities = i < 2 ? "[null]" : "[{\"value\":0,\"unit\":\"Velocity:millimetres per second\"}]";
    snprintf(record, sizeof record,
             "{%s,\"type\":0,\"positions\":[{\"value\":%g,\"unit\":\"%s\"}],\"velocities\":%s,"
             "\"time\":{\"value\":200,\"unit\":\"Time:milliseconds\"}}",
             address, at[i], mm, velocities);
    check(call_ok("device/stream_point", record), i < 2 ? "a point without velocity" : "a point with velocity 0");
  }
  snprintf(record, sizeof record, "{%s,\"throwErrorOnFault\":true}", address);
  check(call_ok("device/stream_wait_until_idle", record), "the sequence has run");
  snprintf(record, sizeof record,
           "{\"interfaceId\":%d,\"device\":2,\"axis\":1,\"setting\":\"pos\",\"unit\":\"%s\"}", id, mm);
  uint8_t* res = call_json("device/get_setting", record);
  int ok = print_buffer(res, 1) == 0;
  double stopped = answer_double_json(res, "value", -1);
  qrn.free_buf(res);
  printf("the stage stopped at %.3f mm\n", stopped);
  check(ok && stopped > at[2] - 0.001 && stopped < at[2] + 0.001, "the stage stopped at the last point");
  snprintf(record, sizeof record, "{%s}", address);
  check(call_ok("device/stream_disable", record), "the PVT sequence is disabled");
}

static void identify_chain(int port, const char* database) {
  char record[512];
  qrn.set_serialization_mode(1);
  /* The device database: the fixture file, without the cache store. */
  snprintf(record, sizeof record, "{\"sourceType\":1,\"urlOrFilePath\":\"%s\"}", database);
  check(call_ok("device_db/set_source", record), "the database file is the source");
  check(call_ok("device_db/toggle_store", "{\"toggleOn\":false}"), "the cache store is off");

  snprintf(record, sizeof record, "{\"interfaceType\":1,\"hostName\":\"127.0.0.1\",\"port\":%d}", port);
  uint8_t* res = call_json("interface/open", record);
  int32_t id = print_buffer(res, 1) == 0 ? answer_int(res, 1, "interfaceId", 0) : 0;
  qrn.free_buf(res);
  check(id > 0, "the chain is open");
  if (id <= 0) return;

  for (int device = 1; device <= 2; device++) {
    snprintf(record, sizeof record, "{\"interfaceId\":%d,\"device\":%d}", id, device);
    res = call_json("device/identify", record);
    int identified = print_buffer(res, 1) == 0;
    int axes = answer_int(res, 1, "axisCount", 0);
    qrn.free_buf(res);
    check(identified, "the device is identified");
    for (int axis = 1; identified && axis <= axes; axis++) {
      snprintf(record, sizeof record, "{\"interfaceId\":%d,\"device\":%d,\"axis\":%d}", id, device, axis);
      check(call_ok("device/get_axis_identity", record), "the axis identity");
    }
  }
  move_stage(id);
  pvt_stage(id);
  snprintf(record, sizeof record, "{\"interfaceId\":%d}", id);
  check(call_ok("interface/free", record), "the connection is freed");
}

/* ---- the calls ------------------------------------------------------------- */

#ifdef QRN_LINKED

static int bind_library(int argc, char** argv) {
  (void)argc;
  (void)argv;
  qrn.call = qrn_call;
  qrn.call_sync = qrn_call_sync;
  qrn.free_buf = qrn_free;
  qrn.set_serialization_mode = qrn_set_serialization_mode;
  qrn.set_event_mode = qrn_set_event_mode;
  qrn.set_event_handler = qrn_setEventHandler;
  printf("linked against libquarnkit\n");
  return 0;
}

#else

static void* must_sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "missing symbol %s: %s\n", name, dlerror());
    exit(2);
  }
  return p;
}

static int bind_library(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : QRN_LIBRARY_PATH;
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 2;
  }
  *(void**)&qrn.call = must_sym(lib, "qrn_call");
  *(void**)&qrn.call_sync = must_sym(lib, "qrn_call_sync");
  *(void**)&qrn.free_buf = must_sym(lib, "qrn_free");
  *(void**)&qrn.set_serialization_mode = must_sym(lib, "qrn_set_serialization_mode");
  *(void**)&qrn.set_event_mode = must_sym(lib, "qrn_set_event_mode");
  *(void**)&qrn.set_event_handler = must_sym(lib, "qrn_setEventHandler");
  printf("loaded %s\n", path);
  return 0;
}

#endif

int main(int argc, char** argv) {
  if (bind_library(argc, argv) != 0) return 2;

  bytes parts[2];
  void* req;
  uint8_t* res;

  /* BSON: test/request with a TestRequest record. */
  printf("\n[BSON] test/request {dataPing: \"hello\"}\n");
  qrn.set_serialization_mode(0);
  parts[0].len = 0;
  size_t doc = bson_begin(&parts[0]);
  bson_string(&parts[0], "request", "test/request");
  bson_end(&parts[0], doc);
  parts[1].len = 0;
  doc = bson_begin(&parts[1]);
  bson_bool(&parts[1], "returnError", 0);
  bson_string(&parts[1], "dataPing", "hello");
  bson_bool(&parts[1], "returnErrorWithData", 0);
  bson_end(&parts[1], doc);
  req = make_request(parts, 2);
  res = qrn.call_sync(req);
  free(req);
  check(print_buffer(res, 0) == 0 && contains(res, "hello..."), "answer is hello...");
  qrn.free_buf(res);

  /* BSON: an unknown path. */
  printf("\n[BSON] no/such_path\n");
  parts[0].len = 0;
  doc = bson_begin(&parts[0]);
  bson_string(&parts[0], "request", "no/such_path");
  bson_end(&parts[0], doc);
  req = make_request(parts, 1);
  res = qrn.call_sync(req);
  free(req);
  check(print_buffer(res, 0) == 1 && contains(res, "UnknownRequest: no/such_path"),
        "unknown path is refused");
  qrn.free_buf(res);

  /* JSON: test/request_complex. */
  printf("\n[JSON] test/request_complex {intArray: [1, -2, 30]}\n");
  qrn.set_serialization_mode(1);
  set_text(&parts[0], "{\"request\":\"test/request_complex\"}");
  set_text(&parts[1],
           "{\"intArray\":[1,-2,30],\"testVariant\":{\"variantValueType\":\"int32\",\"int32Value\":5}}");
  req = make_request(parts, 2);
  res = qrn.call_sync(req);
  free(req);
  check(print_buffer(res, 1) == 0 && contains(res, "\"1-230\""), "numbers are concatenated");
  qrn.free_buf(res);

  /* JSON: test/mutate_variant. */
  printf("\n[JSON] test/mutate_variant\n");
  set_text(&parts[0], "{\"request\":\"test/mutate_variant\"}");
  set_text(&parts[1],
           "{\"theVariant\":{\"variantValueType\":\"stringArray\",\"stringArrayValue\":[\"abc\"]},"
           "\"variantArray\":[{\"variantValueType\":\"int32\",\"int32Value\":7}]}");
  req = make_request(parts, 2);
  res = qrn.call_sync(req);
  free(req);
  check(print_buffer(res, 1) == 0 && contains(res, "\"cba\"") && contains(res, "-7"),
        "variants are mutated");
  qrn.free_buf(res);

  /* JSON: an asynchronous call answered on a library thread. */
  printf("\n[JSON] test/request_no_response, asynchronous\n");
  set_text(&parts[0], "{\"request\":\"test/request_no_response\"}");
  req = make_request(parts, 1);
  qrn.call(req, 42, on_async, 1);
  free(req); /* the library has its own copy */
  pthread_mutex_lock(&mu);
  while (async_done == 0) pthread_cond_wait(&cv, &mu);
  pthread_mutex_unlock(&mu);
  check(async_done == 1, "asynchronous answer arrived");

  /* JSON: an event delivered through the handler before the answer. */
  printf("\n[JSON] test/emit_event_sync with an event handler\n");
  qrn.set_event_handler(7, on_event);
  qrn.set_event_mode(0);
  set_text(&parts[0], "{\"request\":\"test/emit_event_sync\"}");
  req = make_request(parts, 1);
  res = qrn.call_sync(req);
  free(req);
  pthread_mutex_lock(&mu);
  int seen = events_seen;
  pthread_mutex_unlock(&mu);
  check(print_buffer(res, 1) == 0 && seen == 1, "event arrived before the answer");
  qrn.free_buf(res);

  if (argc > 2) run_device_chain(atoi(argv[2]));
  if (argc > 3) identify_chain(atoi(argv[2]), argv[3]);

  printf("\n%s\n", failures ? "some checks FAILED" : "all checks passed");
  return failures ? 1 : 0;
}

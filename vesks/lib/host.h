/* The imports of module "host" as the built-in vesks call them. Built for
 * wasm32 they are the host's functions; built natively (the fast tests)
 * a fake host defines them. Nothing else of the outside is reached: no
 * stdio, no libc clock, no exit. */
#ifndef VESK_HOST_H
#define VESK_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__wasm__)
#define HOST_IMPORT(name) __attribute__((import_module("host"), import_name(#name)))
#define VESK_EXPORT(name) __attribute__((export_name(#name)))
#else
#define HOST_IMPORT(name)
#define VESK_EXPORT(name)
#endif

/* An address in the vesk's own memory as the host sees it. */
typedef intptr_t gaddr;

HOST_IMPORT(log) void host_log(const char* text, int len);
HOST_IMPORT(clear) void host_clear(float r, float g, float b);
HOST_IMPORT(set_fill) void host_set_fill(float r, float g, float b, float a);
HOST_IMPORT(set_stroke) void host_set_stroke(float r, float g, float b, float a);
HOST_IMPORT(set_line_width) void host_set_line_width(float width);
HOST_IMPORT(set_font) void host_set_font(float size);
HOST_IMPORT(fill_rect) void host_fill_rect(float x, float y, float w, float h);
HOST_IMPORT(stroke_rect) void host_stroke_rect(float x, float y, float w, float h);
HOST_IMPORT(fill_circle) void host_fill_circle(float x, float y, float r);
HOST_IMPORT(stroke_circle) void host_stroke_circle(float x, float y, float r);
HOST_IMPORT(begin_path) void host_begin_path(void);
HOST_IMPORT(move_to) void host_move_to(float x, float y);
HOST_IMPORT(line_to) void host_line_to(float x, float y);
HOST_IMPORT(close_path) void host_close_path(void);
HOST_IMPORT(stroke) void host_stroke(void);
HOST_IMPORT(fill) void host_fill(void);
HOST_IMPORT(fill_text) void host_fill_text(const char* text, int len, float x, float y);
HOST_IMPORT(measure_text) double host_measure_text(const char* text, int len);
HOST_IMPORT(play_tone) void host_play_tone(float a, float b, int32_t c, float d);
HOST_IMPORT(kv_set) void host_kv_set(const char* key, int key_len, const char* value, int value_len);
HOST_IMPORT(kv_del) void host_kv_del(const char* key, int key_len);
HOST_IMPORT(kv_get) int32_t host_kv_get(const char* key, int key_len, char* out, int cap);
HOST_IMPORT(kv_keys) int32_t host_kv_keys(const char* prefix, int prefix_len, char* out, int cap);
HOST_IMPORT(host_call) int32_t host_host_call(const char* name, int name_len, const char* payload, int payload_len);
HOST_IMPORT(realtime_subscribe) int32_t host_realtime_subscribe(const char* topic, int topic_len);
HOST_IMPORT(realtime_publish) void host_realtime_publish(const char* topic, int topic_len, const char* msg, int msg_len);
HOST_IMPORT(text_prompt) int32_t host_text_prompt(const char* first, int first_len, const char* second, int second_len);
HOST_IMPORT(open_url) void host_open_url(const char* url, int len);
HOST_IMPORT(random) double host_random(void);
HOST_IMPORT(now_ms) double host_now_ms(void);
HOST_IMPORT(epoch_ms) double host_epoch_ms(void);

#ifdef __cplusplus
}
#endif

#endif

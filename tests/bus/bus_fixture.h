// The service's bus object in-process, on a real ubusd: the service record
// and a client connection share this thread's event loop, so every reply and
// notification is read back as the exact blob the service sent. The worker is
// replaced through the thread-creation seam (the stand-in worker unless a
// test puts in its own).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <libubus.h>

#include "harness.h"
#include "scanner/scanner.h"

// One top-level field of a reply: name, blobmsg type and value.
struct Field {
    std::string name;
    int type;
    std::string text; // STRING: without the NUL; others empty
    int64_t integer;  // INT32: signed value
    double number;    // DOUBLE
    size_t value_len; // bytes of the value on the wire
};

struct Outcome {
    bool done = false;
    int status = -1;
    int replies = 0;
    std::vector<Field> fields;
    std::string json; // the last reply as compact JSON
};

// The one service record of the test binary.
extern ScanService service;

// The blob as compact JSON, as the ubus tool and uhttpd write it.
std::string blob_json(struct blob_attr *msg);

class BusFixture : public ::testing::Test
{
  protected:
    harness::Proc ubusd;
    struct ubus_context client {
    };
    uint32_t object_id = 0;

    void SetUp() override;
    void TearDown() override;

    // Invokes `method` with `args` (a blobmsg table or none) and turns the
    // event loop, which serves both ends, until the call completes.
    Outcome invoke(const char *method, struct blob_attr *args = nullptr);
    // Turns the event loop until `done` holds, at most 10 s; whether it did.
    bool turn_until(const std::function<bool()> &done);
};

// A worker the test drives step by step, in place of the real one
// (scan_create_thread = create_scripted). Each call hands it one step, which
// it takes on its own thread as the real worker would, and returns once it
// has taken it. A stop request ends it as stopped by itself.
int create_scripted(pthread_t *thread, const pthread_attr_t *attr, void *(*)(void *), void *arg);
// A row the database stored, told as the store tells it.
void worker_store(int64_t id, int32_t primary, const char *secondary, int32_t collision);
void worker_progress(float fraction);
// The end steps of the real worker: the record's end, then scan_finish.
void worker_end(ScanEnd end, int32_t found);

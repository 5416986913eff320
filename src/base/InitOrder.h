#pragma once
// The process-wide objects built before main() depend on each other, and C++
// leaves the order of static construction across files open. Every such
// object is defined with PYRELLE_INIT(<its slot>) so the order is fixed here:
// the shared empty string first, the log next, then the configuration (which
// only sets up its item table and paths: its files are first read by the
// main routine, Config::startUp), then the tables.
#define PYRELLE_INIT_SCRATCH 1001
#define PYRELLE_INIT_LOG 1002
#define PYRELLE_INIT_CONFIG 1003
#define PYRELLE_INIT_WRITER_STATUS 1004
#define PYRELLE_INIT_STATUS_HISTORY 1005
#define PYRELLE_INIT_DEVICE_TABLE 1006

#define PYRELLE_INIT(slot) __attribute__((init_priority(slot)))

#pragma once
#include <cstdint>

namespace pyrelle {

class Queue;
class ServiceWaiter;

// Waits until number's rank in queue is at most maxRank, polling once a
// second; sends "HINT rank <n>" when the wait begins and whenever the place
// improves. Returns 0 when served, or the client's non-zero cancel code.
int32_t waitForService(ServiceWaiter& connection, Queue& queue, int32_t maxRank, int32_t number);

// Waits for the head of a suitable drive's queue in the writer queues
// (number negative: a drive to read from), takes that drive and marks it
// reserved. Returns the drive index. Throws "waiting for writer cancelled"
// or "waiting for reader cancelled" when the client cancels.
int reserveDevice(ServiceWaiter& connection, int32_t number);

// Frees drive (its state becomes 0) and removes number from every drive
// queue. After a successful session burn the drive's image file is emptied
// first when removeSessions is on and imageOnTheFly is off.
void releaseDevice(int drive, int32_t number, bool afterSessionBurn = false);

}  // namespace pyrelle

#pragma once

// What the exports that tune the model's outgoing messages and look at the requests it is running do; the
// exported functions only forward here.
//
// The four limit exports work on the outgoing queue of the current messaging connection, setting up the
// connection when there is none: a limit lasts as long as that connection, and the next one starts from the
// defaults again. Their failures (a value out of range, no initialised library, no connection) are raised
// as errors in the running model and the result is 0; the last error is left alone, so a model that ignores
// the raised error still finds the outcome of its last server call there.

namespace velmokyr {
namespace client {

// 1 once the sender runs with the new value; the int is taken with its sign, so a negative value is out of
// range and its range text shows it as the unsigned 64-bit number it became.
int setMaxMessageQueueSize(int size);
int setMaxMessagesPerSecond(int rate);
// The value in force, or 0 after a failure.
int getMaxMessageQueueSize();
int getMaxMessagesPerSecond();

// Writes the queue of the request whose procedure runs now into the scalar string identifier (empty outside
// any request) and returns 1. A missing or unfit handle: 0 with the reason in the last error.
int currentlyHandledQueue(int queueName);

}  // namespace client
}  // namespace velmokyr

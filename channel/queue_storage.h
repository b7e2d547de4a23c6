#pragma once

#include <boost/interprocess/shared_memory_object.hpp>

// Whether the queue's storage is an ordinary file. Anything else under the queue's name (a FIFO
// or a device) never gets a size, and the library would wait for one without end.
// Throws boost::interprocess::interprocess_exception when the system cannot tell.
bool is_ordinary_file(const boost::interprocess::shared_memory_object& storage);

#pragma once

// Whether the thread `id` exists on this system (Linux: it is listed and has not ended); true
// where the system cannot tell. Implemented once per platform; throws nothing.
bool thread_exists(long id);

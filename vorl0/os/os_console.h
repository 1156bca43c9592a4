// Standard output's console, the runtime's file streams and event tracing's write call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace os
{

// GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE)) through the hook table: the text
// attributes and the cursor's column; false when standard output is no console. The host counts
// a terminal on descriptor 1 as a console: its attributes read 0x07 (the terminal's own
// colours) and the column is counted from what Plat_fwrite wrote to stdout.
bool GetConsoleInfo(uint16_t* attributes, int16_t* cursorColumn);

// SetConsoleTextAttribute(stdout handle, attributes) through the hook table. The host writes
// the matching ANSI sequence into stdout's stream when it is a terminal; 0x07 writes a reset.
bool SetConsoleTextAttributes(uint16_t attributes);

// What a stream wrapper wrote. The host counts the cursor column of standard output from it;
// Windows asks the console instead and ignores it.
void NoteStreamWritten(FILE* stream, const void* data, size_t size);

// _wfopen(path, mode). The host opens the native form of the path (the "\\?\" prefix dropped,
// '\\' made '/') with the mode as UTF-8.
FILE* OpenStream(const char16_t* path, const char16_t* mode);

// EventWriteTransfer(handle, descriptor, activityId, relatedActivityId, count, data) through
// the hook table, with the system's own EVENT_DESCRIPTOR and EVENT_DATA_DESCRIPTOR layouts. The
// host has no event tracing and answers 50 (not supported) without writing anything.
uint32_t EventWriteTransfer(uint64_t handle, const void* descriptor, const void* activityId,
                            const void* relatedActivityId, uint32_t count, const void* data);

} // namespace os

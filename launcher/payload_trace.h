// The launch trace's lines about the program's own payload: what the reader found, what it
// wrote, and why it failed, from the reader's last report.
#pragma once

#include <string>

#include "launch_trace.h"
#include "payload_format.h"

// Where the payload ends, whether a certificate table follows, and the header's fields.
void TracePayload(const PayloadHeader& header);

// A successful ExtractRecord of record to destination, under step.
void TraceExtracted(const char* step, const char* record, const std::string& destination);

// A failed CheckPayload, ExtractRecord, CompareRecord or ReadRecordTail: the text, then why the
// payload reader says it failed, the path concerned and the system's error.
void TracePayloadFailure(const char* step, const char* format, ...) ILVARC_PRINTF_FORMAT(2, 3);

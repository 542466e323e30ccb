// The launch trace's lines about the program's own payload: what the reader found, what it
// wrote, and why it failed, from the reader's last report.
#pragma once

#include <string>

#include "launch_trace.h"
#include "payload_fault.h"
#include "payload_format.h"

// Where the payload ends, whether a certificate table follows, and the header's fields, as the
// program's own payload file found them (report).
void TracePayload(const PayloadReport& report, const PayloadHeader& header);

// A successful extraction of record to destination, under step.
void TraceExtracted(const PayloadReport& report, const char* step, const char* record,
                    const std::string& destination);

// A failed call of the payload reader: the text, then why the report says it failed, the path
// concerned and the system's error.
void TracePayloadFailure(const PayloadReport& report, const char* step, const char* format, ...)
    ILVARC_PRINTF_FORMAT(3, 4);

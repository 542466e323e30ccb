#include "payload_trace.h"

#include <cstdarg>

#include "launcher.h"

void TracePayload(const PayloadReport& report, const PayloadHeader& header) {
    if (report.certificateSize != 0) {
        Trace("payload", "ends at byte %u, signed: a certificate table of %u bytes follows",
              report.payloadEnd, report.certificateSize);
    } else {
        Trace("payload", "ends at byte %u, unsigned", report.payloadEnd);
    }
    Trace("header", "engine " VERSION_QUAD_FORMAT ", script %.*s, record count %d",
          VERSION_QUAD_PARTS(header.engineVersion), static_cast<int>(SCRIPT_NAME_FIELD_SIZE),
          header.scriptName.data(), report.recordCount);
}

void TraceExtracted(const PayloadReport& report, const char* step, const char* record,
                    const std::string& destination) {
    Trace(step, "%s written to %s, %u bytes", record, destination.c_str(), report.size);
}

void TracePayloadFailure(const PayloadReport& report, const char* step, const char* format, ...) {
    char reason[PAYLOAD_FAULT_LINE_SIZE];
    DescribePayloadFault(report, reason, sizeof reason);
    va_list arguments;
    va_start(arguments, format);
    TraceFailureWithDetail(report.systemError, step, format, arguments, "%s", reason);
    va_end(arguments);
}

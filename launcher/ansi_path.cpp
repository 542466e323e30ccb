#include "ansi_path.h"

#include "engine_files.h"
#include "process_services.h"

namespace {

constexpr std::uint32_t WIDE_BUFFER_SIZE = 260;

bool Fits(std::uint32_t result, std::uint32_t size) {
    return result > 0 && result < size;
}

// The ANSI text of a wide path, only when every character came through as itself.
bool ConvertExactly(const wchar_t* wide, char* buffer, std::uint32_t size, std::uint32_t& length) {
    bool lossless = false;
    length = ConvertToAnsi(wide, buffer, size, lossless);
    return length > 0 && lossless;
}

}  // namespace

std::uint32_t QueryAnsiPath(PathQuery query, void* instance, char* buffer, std::uint32_t size,
                            PathForm& form) {
    wchar_t wide[WIDE_BUFFER_SIZE] = {};
    const std::uint32_t wideResult = query == PathQuery::ModuleFileName
                                         ? QueryModuleFileNameWide(instance, wide, WIDE_BUFFER_SIZE)
                                     : query == PathQuery::TempPath
                                         ? QueryTempPathWide(wide, WIDE_BUFFER_SIZE)
                                         : QueryLocalAppDataWide(wide, WIDE_BUFFER_SIZE);
    if (Fits(wideResult, WIDE_BUFFER_SIZE)) {
        std::uint32_t length = 0;
        if (ConvertExactly(wide, buffer, size, length)) {
            form = PathForm::Long;
            return length;
        }
        // A user or folder name from another script: the ANSI query would give '?' in its place.
        wchar_t shortForm[WIDE_BUFFER_SIZE] = {};
        if (Fits(QueryShortPathName(wide, shortForm, WIDE_BUFFER_SIZE), WIDE_BUFFER_SIZE) &&
            ConvertExactly(shortForm, buffer, size, length)) {
            form = PathForm::Short;
            return length;
        }
    }
    form = PathForm::AnsiQuery;
    return query == PathQuery::ModuleFileName ? QueryModuleFileName(instance, buffer, size)
           : query == PathQuery::TempPath     ? QueryTempPath(buffer, size)
                                              : QueryLocalAppData(buffer, size);
}

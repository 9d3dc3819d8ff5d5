// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#pragma once

// The one RAII owner for what GMime and GLib hand out. GMime's objects
// (InternetAddressList and the like) are GObjects and are released with
// g_object_unref; a few results are plain GLib values with their own release
// function, which the specialisations of GDeleter name.

#include <glib-object.h>

#include <memory>

namespace Parvex::Internal {

template<typename T> struct GDeleter
{
    void operator()(T *object) const
    {
        if (object)
            g_object_unref(object);
    }
};

// Strings that GMime returns for the caller to free (g_mime_utils_header_decode_text).
template<> struct GDeleter<char>
{
    void operator()(char *text) const { g_free(text); }
};

// The result of g_mime_utils_header_decode_date.
template<> struct GDeleter<GDateTime>
{
    void operator()(GDateTime *dateTime) const
    {
        if (dateTime)
            g_date_time_unref(dateTime);
    }
};

// A GByteArray made for a memory stream to write into.
template<> struct GDeleter<GByteArray>
{
    void operator()(GByteArray *array) const
    {
        if (array)
            g_byte_array_free(array, TRUE);
    }
};

template<typename T> using GObjectPtr = std::unique_ptr<T, GDeleter<T>>;

} // namespace Parvex::Internal

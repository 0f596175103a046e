#ifndef MORVANE_PLATFORM_PDF_ENGINE_ABI_H
#define MORVANE_PLATFORM_PDF_ENGINE_ABI_H

/* The C interface of libmorvane_pdf.so, the PDF engine the program loads at
   run time. Every text or buffer the engine hands out is released with
   `release`; an error is a NUL-terminated UTF-8 text. The engine is not
   thread-safe: callers serialise every call. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVANE_PDF_ENGINE_ABI 2
#define MORVANE_PDF_ENGINE_ENTRY "morvane_pdf_engine"

typedef struct MorvanePdfDocument MorvanePdfDocument;

typedef struct MorvanePdfPageInfo {
  /* The page as displayed: crop box, sides swapped at 90 and 270 degrees. */
  float width_points;
  float height_points;
  /* Clockwise degrees; -1 when the page's rotation is none of 0/90/180/270. */
  int32_t rotation;
  /* Top-level content only: nothing inside form XObjects is counted. */
  uint32_t objects;
  uint32_t images;
  uint32_t paths;
  uint32_t links;
} MorvanePdfPageInfo;

enum { MORVANE_PDF_RENDER_ANNOTATIONS = 1 };

typedef struct MorvanePdfEngine {
  int32_t abi;
  /* Opens a copy of the bytes without a password; null with *error set on failure. */
  MorvanePdfDocument* (*open)(const uint8_t* data, size_t size, char** error);
  MorvanePdfDocument* (*create)(char** error);
  void (*close)(MorvanePdfDocument* document);
  int32_t (*page_count)(MorvanePdfDocument* document);
  int32_t (*page_info)(MorvanePdfDocument* document, int32_t index, MorvanePdfPageInfo* info, char** error);
  /* UTF-8 text of the page in reading order; 0 with an empty text when none. */
  int32_t (*page_text)(MorvanePdfDocument* document, int32_t index, char** text, size_t* size, char** error);
  /* Draws the page as displayed onto a white width x height RGBA bitmap,
     each axis scaled on its own. */
  int32_t (*render)(MorvanePdfDocument* document, int32_t index, int32_t width, int32_t height, int32_t flags,
                    uint8_t** rgba, char** error);
  /* The document information entry (a name such as "Title"), null when absent. */
  char* (*metadata)(MorvanePdfDocument* document, const char* name);
  /* Appends page `index` of `source` to `target`. */
  int32_t (*import_page)(MorvanePdfDocument* target, MorvanePdfDocument* source, int32_t index, char** error);
  /* Sets (not adds) the page's rotation, in clockwise quarter turns 0..3. */
  int32_t (*set_rotation)(MorvanePdfDocument* document, int32_t index, int32_t quarter_turns, char** error);
  int32_t (*save)(MorvanePdfDocument* document, uint8_t** bytes, size_t* size, char** error);
  void (*release)(void* memory);
  /* As `open`, for reading pages first .. first + count - 1: what the
     document answers is the same, while the pages outside the window are
     parsed only if used. Reads the bytes in place: they stay unchanged at
     their address until the document is closed. */
  MorvanePdfDocument* (*open_pages)(const uint8_t* data, size_t size, int32_t first, int32_t count, char** error);
} MorvanePdfEngine;

typedef const MorvanePdfEngine* (*MorvanePdfEngineEntry)(void);

#ifdef __cplusplus
}
#endif

#endif

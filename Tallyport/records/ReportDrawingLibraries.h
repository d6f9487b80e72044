#pragma once

#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <string>

namespace tallyport {

// The calls of cairo, Pango and gdk-pixbuf the PDF report makes (its text, its drawing and the
// job's logo), from the libraries loaded on the first report rather than at the start of every
// program: with what they load in turn (fontconfig, freetype, harfbuzz, the X client libraries…)
// they are most of the libraries a program of ours would map, and a job draws its PDF only at its
// end. Each member is named and typed as the library's own function; the versions are those the
// program was built with.
#define TP_REPORT_DRAWING_CALLS(X)                      \
    X(cairo, cairo_arc)                                 \
    X(cairo, cairo_create)                              \
    X(cairo, cairo_curve_to)                            \
    X(cairo, cairo_destroy)                             \
    X(cairo, cairo_fill)                                \
    X(cairo, cairo_font_options_create)                 \
    X(cairo, cairo_font_options_destroy)                \
    X(cairo, cairo_font_options_set_hint_metrics)       \
    X(cairo, cairo_font_options_set_hint_style)         \
    X(cairo, cairo_get_source)                          \
    X(cairo, cairo_image_surface_create)                \
    X(cairo, cairo_image_surface_get_data)              \
    X(cairo, cairo_image_surface_get_stride)            \
    X(cairo, cairo_line_to)                             \
    X(cairo, cairo_move_to)                             \
    X(cairo, cairo_new_path)                            \
    X(cairo, cairo_paint)                               \
    X(cairo, cairo_pattern_set_filter)                  \
    X(cairo, cairo_pdf_surface_create_for_stream)       \
    X(cairo, cairo_pdf_surface_set_metadata)            \
    X(cairo, cairo_rectangle)                           \
    X(cairo, cairo_restore)                             \
    X(cairo, cairo_save)                                \
    X(cairo, cairo_scale)                               \
    X(cairo, cairo_set_dash)                            \
    X(cairo, cairo_set_line_cap)                        \
    X(cairo, cairo_set_line_width)                      \
    X(cairo, cairo_set_source_rgba)                     \
    X(cairo, cairo_set_source_surface)                  \
    X(cairo, cairo_show_page)                           \
    X(cairo, cairo_status)                              \
    X(cairo, cairo_status_to_string)                    \
    X(cairo, cairo_stroke)                              \
    X(cairo, cairo_surface_destroy)                     \
    X(cairo, cairo_surface_finish)                      \
    X(cairo, cairo_surface_flush)                       \
    X(cairo, cairo_surface_mark_dirty)                  \
    X(cairo, cairo_surface_status)                      \
    X(cairo, cairo_translate)                           \
    X(pango, pango_attr_insert_hyphens_new)             \
    X(pango, pango_attr_list_insert)                    \
    X(pango, pango_attr_list_new)                       \
    X(pango, pango_attr_list_unref)                     \
    X(pango, pango_context_set_base_dir)                \
    X(pango, pango_font_description_free)               \
    X(pango, pango_font_description_new)                \
    X(pango, pango_font_description_set_absolute_size)  \
    X(pango, pango_font_description_set_family)         \
    X(pango, pango_font_description_set_weight)         \
    X(pango, pango_font_map_create_context)             \
    X(pango, pango_layout_get_extents)                  \
    X(pango, pango_layout_new)                          \
    X(pango, pango_layout_set_alignment)                \
    X(pango, pango_layout_set_attributes)               \
    X(pango, pango_layout_set_auto_dir)                 \
    X(pango, pango_layout_set_font_description)         \
    X(pango, pango_layout_set_spacing)                  \
    X(pango, pango_layout_set_text)                     \
    X(pango, pango_layout_set_width)                    \
    X(pango, pango_layout_set_wrap)                     \
    X(pangocairo, pango_cairo_context_set_font_options) \
    X(pangocairo, pango_cairo_context_set_resolution)   \
    X(pangocairo, pango_cairo_font_map_new)             \
    X(pangocairo, pango_cairo_show_layout)              \
    X(pixbuf, gdk_pixbuf_get_bits_per_sample)           \
    X(pixbuf, gdk_pixbuf_get_colorspace)                \
    X(pixbuf, gdk_pixbuf_get_has_alpha)                 \
    X(pixbuf, gdk_pixbuf_get_height)                    \
    X(pixbuf, gdk_pixbuf_get_n_channels)                \
    X(pixbuf, gdk_pixbuf_get_rowstride)                 \
    X(pixbuf, gdk_pixbuf_get_width)                     \
    X(pixbuf, gdk_pixbuf_new_from_file)                 \
    X(pixbuf, gdk_pixbuf_read_pixels)                   \
    X(gobject, g_object_unref)                          \
    X(glib, g_error_free)

struct ReportDrawingLibraries {
#define TP_REPORT_DRAWING_MEMBER(library, name) decltype(&::name) name;
    TP_REPORT_DRAWING_CALLS(TP_REPORT_DRAWING_MEMBER)
#undef TP_REPORT_DRAWING_MEMBER

    // The libraries, loaded once per process (the first call loads them, on any thread); none
    // when one of them or one of its calls is missing, with `loadError` saying why.
    static const ReportDrawingLibraries* loaded();
    static const std::string& loadError();
};

}  // namespace tallyport

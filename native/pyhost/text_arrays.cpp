/*
 * Builds Arrow large_string arrays from Python values and hands the kernels raw pointers into
 * their buffers. to_arrow wraps the input in a pandas Series and converts it with pyarrow. If that
 * fails, it retries on the Series cast to str with missing entries put back as None. view asks for
 * the offsets, data and validity buffers and points a TextColumn at them. The pyarrow object and
 * the buffer_info views stay in the same TextArray as the column, so the memory outlives the
 * column. The lower-case variant runs pyarrow's utf8_lower on the array before taking the view.
 */
#include "pyhost/text_arrays.hpp"

#include "pyhost/pyhost.hpp"

namespace pyhost {

namespace {

py::object to_arrow(py::handle values) {
    py::object pa = py::module_::import("pyarrow");
    py::dict kw;
    kw["type"] = pa.attr("large_string")();
    kw["from_pandas"] = true;
    py::object Series = py::module_::import("pandas").attr("Series");
    // An existing Series is borrowed as it is; anything else is wrapped, so the fallback can
    // always use Series methods.
    py::object series = py::isinstance(values, Series) ? py::reinterpret_borrow<py::object>(values)
                                                       : Series(values);
    return guard([&]() -> py::object { return pa.attr("array")(series, **kw); },
                 [&](const Failure&) -> py::object {
                     // Fallback: astype(str) turns every value into text, and where(notna) puts
                     // None back on missing rows, so gaps stay gaps instead of becoming strings
                     // like "nan".
                     py::object as_text = series.attr("astype")("str").attr("where")(
                         series.attr("notna")(), py::none());
                     return pa.attr("array")(as_text, **kw);
                 });
}

TextArray view(py::object arrow) {
    TextArray out;
    out.arrow = std::move(arrow);
    const auto length = static_cast<std::size_t>(py::len(out.arrow));
    // An empty array returns with no buffer views and a default column.
    if (length == 0) return out;
    py::list bufs = out.arrow.attr("buffers")();
    // A sliced array shares its parent's buffers, so the offsets pointer and the validity bit
    // offset are shifted by the slice offset. Example: offset 3 and length 2 read offsets entries
    // 3, 4 and 5.
    const auto offset = out.arrow.attr("offset").cast<std::int64_t>();
    out.buffers.reserve(3);
    out.buffers.push_back(py::reinterpret_borrow<py::buffer>(bufs[1]).request());
    // length + 1 entries, because entries i and i+1 bound text i. The data pointer is not shifted,
    // since the offsets already index into the whole data buffer.
    out.column.offsets = {static_cast<const std::int64_t*>(out.buffers.back().ptr) + offset, length + 1};
    if (!bufs[2].is_none()) {
        out.buffers.push_back(py::reinterpret_borrow<py::buffer>(bufs[2]).request());
        out.column.data = static_cast<const char*>(out.buffers.back().ptr);
    }
    // Buffer 0 is the validity bitmap. pyarrow gives None when the array has no nulls, and
    // valid_bits then keeps its default.
    if (!bufs[0].is_none()) {
        out.buffers.push_back(py::reinterpret_borrow<py::buffer>(bufs[0]).request());
        out.column.valid_bits = static_cast<const std::uint8_t*>(out.buffers.back().ptr);
        out.column.bit_offset = offset;
    }
    return out;
}

}  // namespace

TextArray text_array(py::handle values) { return view(to_arrow(values)); }

TextArray lower_text_array(py::handle values) {
    py::object lower = py::module_::import("pyarrow.compute").attr("utf8_lower");
    return view(lower(to_arrow(values)));
}

}  // namespace pyhost

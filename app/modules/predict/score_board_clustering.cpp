// The clustering metric record.
#include "score_board_internal.hpp"

namespace score_board {

py::object clustering(const pyhost::Module& mod, pyhost::Call& c) {
    py::object x_train = c["x_train"], labels = c["labels"];
    py::dict score_dict;
    // The same text fills all three scores when the labels hold one distinct value or none, so the
    // record always carries the three keys.
    const char* text = "Not supported";
    // The three scores need at least two clusters.
    if (py::len(mod("np").attr("unique")(labels)) > 1) {
        py::dict euclidean;
        euclidean["metric"] = "euclidean";
        // Only silhouette takes the Euclidean metric as a keyword; each score becomes a double
        // rounded to two places, e.g. 0.456 becomes 0.46.
        score_dict["silhouetteScore"] = round2(as_double(metric("silhouette_score")(x_train, labels, **euclidean)));
        score_dict["daviesBouldinScore"] = round2(as_double(metric("davies_bouldin_score")(x_train, labels)));
        score_dict["calinskiHarabaszScore"] = round2(as_double(metric("calinski_harabasz_score")(x_train, labels)));
    } else {
        score_dict["silhouetteScore"] = text;
        score_dict["daviesBouldinScore"] = text;
        score_dict["calinskiHarabaszScore"] = text;
    }
    return score_dict;
}

}  // namespace score_board

#pragma once
// The parameters of the layers OpenCV's importer built, checked against the
// shapes those layers will see before anything runs. A batch normalization
// (and the instance normalization the importer turns into one) sizes its
// per-channel factors by the length of its parameters and reads one per
// channel of its input: parameters shorter than the channels are read past
// their end.

#include <opencv2/dnn.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <string>

namespace ovri::quib::music::tessel::engine::model {

// Computes every layer's input shapes for a network input of `input_shape`
// (OpenCV's own shape inference; it raises cv::Exception for a graph that
// cannot take that shape) and refuses a normalization whose scale, bias,
// mean or variance does not hold exactly one value per channel of its input,
// e.g. "the normalization bn holds 1 values of a parameter for its 4
// channels" (the node's name, else its output's).
std::expected<void, std::string> check_layer_parameters(cv::dnn::Net& net,
                                                        const std::array<std::size_t, 4>& input_shape);

}  // namespace ovri::quib::music::tessel::engine::model

"""Tiny ONNX models whose stored tensors are broken, for the import checks.

    onnx_malformed.py OUT_DIR

Writes OUT_DIR/NAME.onnx for every case below. Each model reshapes its input
x (1, 4, 2, 3) by an int64 shape tensor, mixes its planes with a 1 x 1
convolution whose kernel k doubles them, and adds a float tensor w of the same
shape: y = conv(reshape(x, shape), k) + w, with w[i] = i / 8. "good" is that
model intact; every other case breaks one stored tensor, or drops one, the way
a damaged or hand-made file would. Only the onnx package is needed (no PyTorch).
"""
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 2, 3]
INT_MAX = 2**31 - 1


def base_model(constant_w=False):
    w = numpy_helper.from_array(np.arange(24, dtype=np.float32).reshape(SHAPE) / 8, "w")
    shape = numpy_helper.from_array(np.array(SHAPE, dtype=np.int64), "shape")
    k = numpy_helper.from_array((2 * np.eye(4, dtype=np.float32)).reshape(4, 4, 1, 1), "k")
    nodes = [helper.make_node("Reshape", ["x", "shape"], ["xr"], name="reshape"),
             helper.make_node("Conv", ["xr", "k"], ["xc"], name="conv", kernel_shape=[1, 1]),
             helper.make_node("Add", ["xc", "w"], ["y"], name="add")]
    initializers = [shape, k]
    if constant_w:
        nodes.insert(0, helper.make_node("Constant", [], ["w"], name="const_w", value=w))
    else:
        initializers.append(w)
    graph = helper.make_graph(nodes, "malformed",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)],
                              initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model


def initializer(model, name):
    return next(t for t in model.graph.initializer if t.name == name)


def external(model, out):
    k = initializer(model, "k")
    (out / "k.bin").write_bytes(k.raw_data)  # where a reader honouring the reference would look
    k.ClearField("raw_data")
    k.data_location = TensorProto.EXTERNAL
    for key, value in (("location", "k.bin"), ("offset", "0"), ("length", "64")):
        entry = k.external_data.add()
        entry.key, entry.value = key, value


def short_raw(model, _):
    w = initializer(model, "w")
    w.raw_data = w.raw_data[:8]


def short_floats(model, _):
    w = initializer(model, "w")
    w.ClearField("raw_data")
    w.float_data.extend([0.5, 1.5, 2.5])


def short_int64(model, _):
    shape = initializer(model, "shape")
    shape.ClearField("raw_data")
    shape.int64_data.extend([1, 4])


def negative_dim(model, _):
    w = initializer(model, "w")
    w.dims[1] = -4


def huge_dim(model, _):
    w = initializer(model, "w")
    del w.dims[:]
    w.dims.extend([0, INT_MAX + 1])
    w.ClearField("raw_data")


def overflowing_dims(model, _):
    w = initializer(model, "w")
    del w.dims[:]
    w.dims.extend([INT_MAX, INT_MAX, INT_MAX])
    w.ClearField("raw_data")


def undefined_type(model, _):
    initializer(model, "w").data_type = TensorProto.UNDEFINED


def missing_weight(model, _):
    del model.graph.initializer[1]  # k: the convolution reads a name nothing provides


def short_constant(model, _):
    w = model.graph.node[0].attribute[0].t
    w.raw_data = w.raw_data[:8]


CASES = {
    "good": (False, None),
    "external": (False, external),
    "short_raw": (False, short_raw),
    "short_floats": (False, short_floats),
    "short_int64": (False, short_int64),
    "negative_dim": (False, negative_dim),
    "huge_dim": (False, huge_dim),
    "overflowing_dims": (False, overflowing_dims),
    "undefined_type": (False, undefined_type),
    "short_constant": (True, short_constant),
    "missing_weight": (False, missing_weight),
}


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, (constant_w, damage) in CASES.items():
        model = base_model(constant_w)
        if damage is not None:
            damage(model, out)
        (out / f"{name}.onnx").write_bytes(model.SerializeToString())


if __name__ == "__main__":
    main()

"""Tiny ONNX models whose stored tensors or node attributes are broken, for
the import checks.

    onnx_malformed.py OUT_DIR

Writes OUT_DIR/NAME.onnx for every case below. Most models reshape their
input x (1, 4, 2, 3) by an int64 shape tensor, mix its planes with a 1 x 1
convolution whose kernel k doubles them, and add a float tensor w of the same
shape: y = conv(reshape(x, shape), k) + w, with w[i] = i / 8. "good" is that
model intact; the cases of CASES break one stored tensor, or drop one, or set
one attribute of the convolution the way a damaged or hand-made file would.
The cases of SINGLE are one node between x and y (a batch or instance
normalization, a gather, a slice, a transpose, a transposed convolution);
those that are sound also get OUT_DIR/NAME.expected.json, numpy's answer for
x = 0, 1, ..., 23 ({"shape": [...], "values": [...]}). Only the onnx package
and numpy are needed (no PyTorch).
"""
import json
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 2, 3]
INT_MAX = 2**31 - 1


def single(nodes, initializers, out_shape):
    """The graph of `nodes` from x (1, 4, 2, 3) to y of `out_shape`, opset 13."""
    graph = helper.make_graph(nodes, "malformed", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)],
                              initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model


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
    return single(nodes, initializers, SHAPE)


def conv_node(model):
    return next(n for n in model.graph.node if n.name == "conv")


def set_conv(**attrs):
    """Sets (or replaces) attributes of the convolution."""
    def damage(model, _):
        node = conv_node(model)
        for key, value in attrs.items():
            for i, a in enumerate(node.attribute):
                if a.name == key:
                    del node.attribute[i]
                    break
            node.attribute.append(value if isinstance(value, onnx.AttributeProto)
                                  else helper.make_attribute(key, value))
    return damage


def empty_weight(model, _):
    k = initializer(model, "k")
    del k.dims[:]
    k.dims.extend([4, 0, 1, 1])
    k.raw_data = b""


def pooled(model, _):
    """An average pool of stride 0 after the convolution (y's shape stays)."""
    node = conv_node(model)
    node.output[0] = "xp"
    model.graph.node.insert(2, helper.make_node("AveragePool", ["xp"], ["xc"], name="pool", kernel_shape=[1, 1],
                                                strides=[0, 0]))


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


def reshape_to(values):
    """Stores `values` as the shape the input is reshaped to."""
    def change(model, _):
        shape = initializer(model, "shape")
        shape.CopyFrom(numpy_helper.from_array(np.array(values, dtype=np.int64), "shape"))
    return change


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
    "reshape_huge": (False, reshape_to([1, 2**32, 2**32, 3])),
    "reshape_too_many": (False, reshape_to([1, 65536, 65536, 3])),
    "reshape_below_minus_one": (False, reshape_to([1, 4, -2, 3])),
    "short_constant": (True, short_constant),
    "missing_weight": (False, missing_weight),
    "conv_group_0": (False, set_conv(group=0)),
    "conv_group_float": (False, set_conv(group=helper.make_attribute("group", 0.0))),
    "conv_strides_0": (False, set_conv(strides=[1, 0])),
    "conv_strides_huge": (False, set_conv(strides=[2**32, 1])),
    "conv_dilations_0": (False, set_conv(dilations=[0, 1])),
    "conv_pads_negative": (False, set_conv(pads=[0, -1, 0, 0])),
    "conv_pads_short": (False, set_conv(pads=[1])),
    "conv_kernel_mismatch": (False, set_conv(kernel_shape=[3, 3])),
    "conv_weight_empty": (False, empty_weight),
    "pool_strides_0": (False, pooled),
}

X = np.arange(24, dtype=np.float32).reshape(SHAPE)


def batch_norm(n, empty=None):
    """`n` values a parameter; the parameter named `empty` holds none."""
    params = [numpy_helper.from_array(np.full(0 if name == empty else n, v, dtype=np.float32), name)
              for name, v in (("scale", 2.0), ("bias", 0.5), ("mean", 3.0), ("var", 4.0))]
    return single([helper.make_node("BatchNormalization", ["x", "scale", "bias", "mean", "var"], ["y"], name="bn",
                                    epsilon=0.0)], params, SHAPE)


def instance_norm(n, empty=None):
    params = [numpy_helper.from_array(np.full(0 if name == empty else n, v, dtype=np.float32), name)
              for name, v in (("s", 2.0), ("b", 0.5))]
    return single([helper.make_node("InstanceNormalization", ["x", "s", "b"], ["y"], name="norm", epsilon=1e-5)],
                  params, SHAPE)


def gather(axis):
    """x[..., 2] along `axis`, its axis put back as the last."""
    indices = numpy_helper.from_array(np.array(2, dtype=np.int64), "idx")
    last = numpy_helper.from_array(np.array([3], dtype=np.int64), "last")
    return single([helper.make_node("Gather", ["x", "idx"], ["g"], name="gather", axis=axis),
                   helper.make_node("Unsqueeze", ["g", "last"], ["y"], name="unsqueeze")], [indices, last],
                  [1, 4, 2, 1])


def slice_axes(axes):
    inits = [numpy_helper.from_array(np.array(v, dtype=np.int64), name)
             for name, v in (("starts", [0]), ("ends", [1]), ("slice_axes", axes))]
    return single([helper.make_node("Slice", ["x", "starts", "ends", "slice_axes"], ["y"], name="slice")], inits,
                  [1, 1, 2, 3])


def transpose(perm):
    return single([helper.make_node("Transpose", ["x"], ["y"], name="transpose", perm=perm)], [], [1, 4, 3, 2])


def conv_transpose(group):
    k = numpy_helper.from_array(np.ones((4, 4, 1, 1), dtype=np.float32), "kt")
    return single([helper.make_node("ConvTranspose", ["x", "kt"], ["y"], name="convt", kernel_shape=[1, 1],
                                    group=group)], [k], SHAPE)


def bn_answer(x):
    return (x - 3.0) / np.sqrt(np.float32(4.0)) * 2.0 + 0.5


def in_answer(x):
    mean = x.mean(axis=(2, 3), keepdims=True)
    var = x.var(axis=(2, 3), keepdims=True)
    return (x - mean) / np.sqrt(var + np.float32(1e-5)) * 2.0 + 0.5


# name: (model, numpy's answer for X or None for a model the checks refuse)
SINGLE = {
    "bn_good": (batch_norm(4), bn_answer),
    "bn_short": (batch_norm(1), None),
    "bn_bias_empty": (batch_norm(4, empty="bias"), None),
    "bn_var_empty": (batch_norm(4, empty="var"), None),
    "in_good": (instance_norm(4), in_answer),
    "in_short": (instance_norm(1), None),
    "in_scale_empty": (instance_norm(4, empty="s"), None),
    "gather_negative_axis": (gather(-1), lambda x: np.take(x, 2, axis=-1)[..., None]),
    "gather_axis_past": (gather(4), None),
    "slice_good": (slice_axes([1]), lambda x: x[:, 0:1]),
    "slice_axis_past": (slice_axes([4]), None),
    "transpose_good": (transpose([0, 1, 3, 2]), lambda x: np.transpose(x, (0, 1, 3, 2))),
    "transpose_perm_past": (transpose([0, 1, 2, 7]), None),
    "convt_group_0": (conv_transpose(0), None),
}


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, (constant_w, damage) in CASES.items():
        model = base_model(constant_w)
        if damage is not None:
            damage(model, out)
        (out / f"{name}.onnx").write_bytes(model.SerializeToString())
    for name, (model, answer) in SINGLE.items():
        (out / f"{name}.onnx").write_bytes(model.SerializeToString())
        if answer is not None:
            y = np.asarray(answer(X), dtype=np.float32)
            (out / f"{name}.expected.json").write_text(
                json.dumps({"shape": list(y.shape), "values": [float(v) for v in y.ravel()]}))


if __name__ == "__main__":
    main()

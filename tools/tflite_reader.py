"""A small reader of TensorFlow Lite model files (flatbuffers), enough for the
selfie segmentation graphs: tensors with their data, operators with their
options. No TFLite package exists in Debian, so we parse the few tables we need
ourselves."""

import struct

import numpy as np

# TensorType values of the schema.
_DTYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 9: np.int8}

# BuiltinOperator values the converter and the evaluator know.
BUILTIN_NAMES = {
    0: "ADD", 1: "AVERAGE_POOL_2D", 2: "CONCATENATION", 3: "CONV_2D", 4: "DEPTHWISE_CONV_2D",
    6: "DEQUANTIZE", 14: "LOGISTIC", 17: "MAX_POOL_2D", 18: "MUL", 19: "RELU", 21: "RELU6",
    22: "RESHAPE", 23: "RESIZE_BILINEAR", 32: "CUSTOM", 40: "MEAN", 117: "HARD_SWISH",
}

# Fused activation functions.
ACTIVATIONS = {0: None, 1: "RELU", 3: "RELU6"}


class _Table:
    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vtable = pos - struct.unpack_from("<i", buf, pos)[0]
        self.vsize = struct.unpack_from("<H", buf, vtable)[0]
        self.vtable = vtable

    def _field(self, index):
        at = 4 + 2 * index
        if at >= self.vsize:
            return None
        off = struct.unpack_from("<H", self.buf, self.vtable + at)[0]
        return self.pos + off if off else None

    def scalar(self, index, fmt, default=0):
        p = self._field(index)
        return default if p is None else struct.unpack_from("<" + fmt, self.buf, p)[0]

    def _deref(self, p):
        return p + struct.unpack_from("<I", self.buf, p)[0]

    def table(self, index):
        p = self._field(index)
        return None if p is None else _Table(self.buf, self._deref(p))

    def vector(self, index):
        """(start, length) of a vector field, or None."""
        p = self._field(index)
        if p is None:
            return None
        v = self._deref(p)
        return v + 4, struct.unpack_from("<I", self.buf, v)[0]

    def scalars(self, index, fmt):
        v = self.vector(index)
        if v is None:
            return []
        start, n = v
        return list(struct.unpack_from("<%d%s" % (n, fmt), self.buf, start))

    def bytes(self, index):
        v = self.vector(index)
        return b"" if v is None else bytes(self.buf[v[0]:v[0] + v[1]])

    def string(self, index):
        return self.bytes(index).decode("utf-8")

    def tables(self, index):
        v = self.vector(index)
        if v is None:
            return []
        start, n = v
        return [_Table(self.buf, self._deref(start + 4 * i)) for i in range(n)]


class Tensor:
    def __init__(self, shape, dtype, name, data):
        self.shape = shape
        self.dtype = dtype
        self.name = name
        self.data = data  # numpy array for constants, else None


class Operator:
    def __init__(self, name, inputs, outputs, options, custom_name, custom_options):
        self.name = name
        self.inputs = inputs
        self.outputs = outputs
        self.options = options
        self.custom_name = custom_name
        self.custom_options = custom_options


def _options(op_name, t):
    """The builtin options of one operator as a dict (defaults of the schema)."""
    if op_name == "CONV_2D":
        return None if t is None else {
            "padding": t.scalar(0, "b"), "stride_w": t.scalar(1, "i"), "stride_h": t.scalar(2, "i"),
            "activation": t.scalar(3, "b"), "dilation_w": t.scalar(4, "i", 1), "dilation_h": t.scalar(5, "i", 1)}
    if op_name == "DEPTHWISE_CONV_2D":
        return None if t is None else {
            "padding": t.scalar(0, "b"), "stride_w": t.scalar(1, "i"), "stride_h": t.scalar(2, "i"),
            "depth_multiplier": t.scalar(3, "i"), "activation": t.scalar(4, "b"),
            "dilation_w": t.scalar(5, "i", 1), "dilation_h": t.scalar(6, "i", 1)}
    if op_name in ("AVERAGE_POOL_2D", "MAX_POOL_2D"):
        return None if t is None else {
            "padding": t.scalar(0, "b"), "stride_w": t.scalar(1, "i"), "stride_h": t.scalar(2, "i"),
            "filter_w": t.scalar(3, "i"), "filter_h": t.scalar(4, "i"), "activation": t.scalar(5, "b")}
    if op_name in ("ADD", "MUL"):
        return {"activation": 0 if t is None else t.scalar(0, "b")}
    if op_name == "MEAN":
        return {"keep_dims": False if t is None else bool(t.scalar(0, "b"))}
    if op_name == "RESIZE_BILINEAR":
        return {"align_corners": False if t is None else bool(t.scalar(2, "b")),
                "half_pixel_centers": False if t is None else bool(t.scalar(3, "b"))}
    return {}


class Model:
    """The first subgraph of a TFLite file."""

    def __init__(self, data):
        buf = memoryview(data)
        if bytes(buf[4:8]) != b"TFL3":
            raise ValueError("not a TFLite model file")
        model = _Table(buf, struct.unpack_from("<I", buf, 0)[0])
        codes = []
        for oc in model.tables(1):
            code = max(oc.scalar(0, "b"), oc.scalar(3, "i"))
            codes.append((code, oc.string(1)))
        buffers = [b.bytes(0) for b in model.tables(4)]
        graph = model.tables(2)[0]
        self.tensors = []
        for t in graph.tables(0):
            shape = t.scalars(0, "i")
            ttype = t.scalar(1, "b")
            if ttype not in _DTYPES:
                raise ValueError("unsupported tensor type %d" % ttype)
            dtype = _DTYPES[ttype]
            raw = buffers[t.scalar(2, "I")]
            data = np.frombuffer(raw, dtype=dtype).reshape(shape).copy() if raw else None
            self.tensors.append(Tensor(shape, dtype, t.string(3), data))
        self.inputs = graph.scalars(1, "i")
        self.outputs = graph.scalars(2, "i")
        self.operators = []
        for op in graph.tables(3):
            code, custom = codes[op.scalar(0, "I")]
            if code not in BUILTIN_NAMES:
                raise ValueError("unsupported operator %d" % code)
            name = BUILTIN_NAMES[code]
            self.operators.append(Operator(name, op.scalars(1, "i"), op.scalars(2, "i"),
                                           _options(name, op.table(4)), custom, op.bytes(5)))


def load(path):
    with open(path, "rb") as f:
        return Model(f.read())

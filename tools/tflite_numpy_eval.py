"""Evaluates a selfie segmentation TFLite graph with numpy, straight from the
file's own operators in their own NHWC layout, independently of the ONNX
converter. It checks the converted model: both must give the same mask.

    tflite_numpy_eval.py MODEL.tflite INPUT.f32 OUTPUT.f32

INPUT holds the input tensor as raw float32 (NHWC), OUTPUT receives the output
tensor as raw float32."""

import sys

import numpy as np

import tflite_reader


def _same_pads(size, kernel, stride, out):
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2


def _pad_input(x, op, kh, kw, out_h, out_w):
    o = op.options
    if o["padding"] == 1:  # VALID
        return x
    top, bottom = _same_pads(x.shape[1], kh, o["stride_h"], out_h)
    left, right = _same_pads(x.shape[2], kw, o["stride_w"], out_w)
    return np.pad(x, ((0, 0), (top, bottom), (left, right), (0, 0)))


def _activate(x, code):
    if code == 1:
        return np.maximum(x, 0)
    if code == 3:
        return np.clip(x, 0, 6)
    if code != 0:
        raise ValueError("unsupported fused activation %d" % code)
    return x


def conv2d(x, w, b, op, out_shape):
    """Plain convolution: w is OHWI."""
    o = op.options
    if o["dilation_w"] != 1 or o["dilation_h"] != 1:
        raise ValueError("dilated convolutions are not supported")
    _, out_h, out_w, _ = out_shape
    _, kh, kw, _ = w.shape
    xp = _pad_input(x, op, kh, kw, out_h, out_w)
    sh, sw = o["stride_h"], o["stride_w"]
    y = np.zeros((x.shape[0], out_h, out_w, w.shape[0]))
    for ky in range(kh):
        for kx in range(kw):
            patch = xp[:, ky:ky + sh * (out_h - 1) + 1:sh, kx:kx + sw * (out_w - 1) + 1:sw, :]
            y += patch @ w[:, ky, kx, :].T
    return _activate(y + b, o["activation"])


def depthwise_conv2d(x, w, b, op, out_shape):
    """Depthwise convolution: w is 1HW(C*multiplier)."""
    o = op.options
    if o["depth_multiplier"] != 1 or o["dilation_w"] != 1 or o["dilation_h"] != 1:
        raise ValueError("unsupported depthwise convolution")
    _, out_h, out_w, _ = out_shape
    _, kh, kw, _ = w.shape
    xp = _pad_input(x, op, kh, kw, out_h, out_w)
    sh, sw = o["stride_h"], o["stride_w"]
    y = np.zeros(out_shape)
    for ky in range(kh):
        for kx in range(kw):
            y += xp[:, ky:ky + sh * (out_h - 1) + 1:sh, kx:kx + sw * (out_w - 1) + 1:sw, :] * w[0, ky, kx, :]
    return _activate(y + b, o["activation"])


def average_pool(x, op, out_shape):
    o = op.options
    _, out_h, out_w, _ = out_shape
    fh, fw = o["filter_h"], o["filter_w"]
    if o["padding"] != 1:
        raise ValueError("only VALID average pooling is supported")
    y = np.zeros(out_shape)
    for i in range(out_h):
        for j in range(out_w):
            y0, x0 = i * o["stride_h"], j * o["stride_w"]
            y[:, i, j, :] = x[:, y0:y0 + fh, x0:x0 + fw, :].mean(axis=(1, 2))
    return _activate(y, o["activation"])


def _source_coordinates(out_size, in_size, align_corners, half_pixel):
    if align_corners and out_size > 1:
        scale = (in_size - 1) / (out_size - 1)
    else:
        scale = in_size / out_size
    d = np.arange(out_size, dtype=np.float64)
    s = (d + 0.5) * scale - 0.5 if half_pixel else d * scale
    lo = np.maximum(np.floor(s), 0).astype(int)
    hi = np.minimum(np.ceil(s), in_size - 1).astype(int)
    return lo, hi, s - lo


def resize_bilinear(x, op, out_shape):
    o = op.options
    _, out_h, out_w, _ = out_shape
    y0, y1, fy = _source_coordinates(out_h, x.shape[1], o["align_corners"], o["half_pixel_centers"])
    x0, x1, fx = _source_coordinates(out_w, x.shape[2], o["align_corners"], o["half_pixel_centers"])
    fy = fy[None, :, None, None]
    fx = fx[None, None, :, None]
    top = x[:, y0][:, :, x0] * (1 - fx) + x[:, y0][:, :, x1] * fx
    bottom = x[:, y1][:, :, x0] * (1 - fx) + x[:, y1][:, :, x1] * fx
    return top * (1 - fy) + bottom * fy


def transpose_conv_bias(x, w, b, op, out_shape):
    """The custom transposed convolution with bias: options are three int32
    (padding 1 = SAME / 2 = VALID, stride width, stride height); w is OHWI."""
    padding, sw, sh = np.frombuffer(op.custom_options[:12], dtype="<i4")
    _, out_h, out_w, _ = out_shape
    _, kh, kw, _ = w.shape
    n, in_h, in_w, _ = x.shape
    if padding == 1:
        top = max(((in_h - 1) * sh + kh - out_h) // 2, 0)
        left = max(((in_w - 1) * sw + kw - out_w) // 2, 0)
    else:
        top = left = 0
    full = np.zeros((n, (in_h - 1) * sh + kh, (in_w - 1) * sw + kw, w.shape[0]))
    for ky in range(kh):
        for kx in range(kw):
            full[:, ky:ky + sh * (in_h - 1) + 1:sh, kx:kx + sw * (in_w - 1) + 1:sw, :] += x @ w[:, ky, kx, :].T
    return full[:, top:top + out_h, left:left + out_w, :] + b


def evaluate(model, x):
    values = {}
    for i, t in enumerate(model.tensors):
        if t.data is not None:
            values[i] = t.data.astype(np.float64) if t.data.dtype != np.int32 else t.data
    values[model.inputs[0]] = x.astype(np.float64)
    for op in model.operators:
        ins = [values.get(i) for i in op.inputs]
        out_shape = tuple(model.tensors[op.outputs[0]].shape)
        if op.name == "DEQUANTIZE":
            y = ins[0].astype(np.float64)
        elif op.name == "CONV_2D":
            y = conv2d(ins[0], ins[1], ins[2], op, out_shape)
        elif op.name == "DEPTHWISE_CONV_2D":
            y = depthwise_conv2d(ins[0], ins[1], ins[2], op, out_shape)
        elif op.name in ("ADD", "MUL"):
            y = ins[0] + ins[1] if op.name == "ADD" else ins[0] * ins[1]
            y = _activate(y, op.options["activation"])
        elif op.name == "RELU":
            y = np.maximum(ins[0], 0)
        elif op.name == "LOGISTIC":
            with np.errstate(over="ignore"):  # exp(-x) overflows to inf for very negative x: gives 0
                y = 1 / (1 + np.exp(-ins[0]))
        elif op.name == "HARD_SWISH":
            y = ins[0] * np.clip(ins[0] + 3, 0, 6) / 6
        elif op.name == "AVERAGE_POOL_2D":
            y = average_pool(ins[0], op, out_shape)
        elif op.name == "MEAN":
            y = ins[0].mean(axis=tuple(int(a) for a in ins[1]), keepdims=op.options["keep_dims"])
        elif op.name == "RESIZE_BILINEAR":
            y = resize_bilinear(ins[0], op, out_shape)
        elif op.name == "CUSTOM" and op.custom_name == "Convolution2DTransposeBias":
            y = transpose_conv_bias(ins[0], ins[1], ins[2], op, out_shape)
        else:
            raise ValueError("unsupported operator %s %s" % (op.name, op.custom_name))
        if y.shape != out_shape:
            raise ValueError("%s gave shape %s, the graph says %s" % (op.name, y.shape, out_shape))
        values[op.outputs[0]] = y
    return values[model.outputs[0]]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    model = tflite_reader.load(sys.argv[1])
    shape = model.tensors[model.inputs[0]].shape
    x = np.fromfile(sys.argv[2], dtype="<f4").reshape(shape)
    evaluate(model, x).astype("<f4").tofile(sys.argv[3])


if __name__ == "__main__":
    main()

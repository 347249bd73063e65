#!/usr/bin/python3
"""Converts the Silero VAD v5 ONNX graph into the safetensors file that the
voice tool's speech classifier loads, and holds the numpy forward pass that the
C++ one is checked against.

  convert_silero_vad.py convert MODEL.onnx OUT.safetensors
  convert_silero_vad.py fixture MODEL.onnx IN.f32 OUT.json

The graph branches on the sample rate; only the 16 kHz branch is kept. Its
weights are stored under their own names, float32, in the order the forward
pass uses them.
"""
import json
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

SAMPLE_RATE = 16000
CHUNK = 512      # new samples per step
CONTEXT = 64     # samples of the previous step seen again
HIDDEN = 128

# Name (without the branch prefix) and shape of every weight, as in the graph.
WEIGHTS = [
    ("stft.forward_basis_buffer", (258, 1, 256)),
    ("encoder.0.reparam_conv.weight", (128, 129, 3)),
    ("encoder.0.reparam_conv.bias", (128,)),
    ("encoder.1.reparam_conv.weight", (64, 128, 3)),
    ("encoder.1.reparam_conv.bias", (64,)),
    ("encoder.2.reparam_conv.weight", (64, 64, 3)),
    ("encoder.2.reparam_conv.bias", (64,)),
    ("encoder.3.reparam_conv.weight", (128, 64, 3)),
    ("encoder.3.reparam_conv.bias", (128,)),
    ("decoder.rnn.weight_ih", (512, 128)),
    ("decoder.rnn.weight_hh", (512, 128)),
    ("decoder.rnn.bias_ih", (512,)),
    ("decoder.rnn.bias_hh", (512,)),
    ("decoder.decoder.2.weight", (1, 128, 1)),
    ("decoder.decoder.2.bias", (1,)),
]


def sixteen_khz_branch(model):
    """The subgraph taken when the sample-rate input equals 16000."""
    graph = model.graph
    constants = {n.output[0]: numpy_helper.to_array(n.attribute[0].t)
                 for n in graph.node if n.op_type == "Constant"}
    for node in graph.node:
        if node.op_type != "If":
            continue
        # The condition is Equal(sr, 16000): its then-branch is the 16 kHz one.
        cond = next(n for n in graph.node if n.output[0] == node.input[0])
        if cond.op_type != "Equal" or int(constants[cond.input[1]]) != SAMPLE_RATE:
            raise SystemExit("unexpected graph: the sample-rate branch is not Equal(sr, 16000)")
        return next(a.g for a in node.attribute if a.name == "then_branch")
    raise SystemExit("unexpected graph: no sample-rate branch")


def load_weights(path):
    branch = sixteen_khz_branch(onnx.load(path))
    found = {}
    for node in branch.node:
        if node.op_type != "Constant":
            continue
        name = node.output[0]
        for wanted, _ in WEIGHTS:
            if name.endswith("__" + wanted):
                found[wanted] = numpy_helper.to_array(node.attribute[0].t).astype(np.float32)
    weights = {}
    for name, shape in WEIGHTS:
        if name not in found:
            raise SystemExit(f"unexpected graph: no weight {name}")
        if tuple(found[name].shape) != shape:
            raise SystemExit(f"unexpected graph: {name} has shape {found[name].shape}, not {shape}")
        weights[name] = found[name]
    return weights


def write_safetensors(weights, path):
    header = {}
    offset = 0
    blobs = []
    for name, _ in WEIGHTS:
        data = np.ascontiguousarray(weights[name], dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(weights[name].shape),
                        "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)  # keeps the data 8-byte aligned
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for blob in blobs:
            out.write(blob)


def conv1d(x, w, b, stride, pad):
    """x: (channels, time); w: (out, channels, kernel)."""
    if pad:
        x = np.pad(x, ((0, 0), (pad, pad)))
    k = w.shape[2]
    steps = (x.shape[1] - k) // stride + 1
    cols = np.stack([x[:, t * stride:t * stride + k].reshape(-1) for t in range(steps)], axis=1)
    y = w.reshape(w.shape[0], -1) @ cols
    return y if b is None else y + b[:, None]


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def step(weights, frame, h, c):
    """One call of the model: frame holds CONTEXT + CHUNK samples."""
    x = np.pad(frame, (0, CONTEXT), mode="reflect")[None, :]
    spectrum = conv1d(x, weights["stft.forward_basis_buffer"], None, 128, 0)
    re, im = spectrum[:129], spectrum[129:]
    y = np.sqrt(re * re + im * im)
    for i, stride in enumerate((1, 2, 2, 1)):
        y = np.maximum(conv1d(y, weights[f"encoder.{i}.reparam_conv.weight"],
                              weights[f"encoder.{i}.reparam_conv.bias"], stride, 1), 0)
    x = y[:, 0]
    gates = (weights["decoder.rnn.weight_ih"] @ x + weights["decoder.rnn.bias_ih"]
             + weights["decoder.rnn.weight_hh"] @ h + weights["decoder.rnn.bias_hh"])
    i, f, g, o = np.split(gates, 4)  # the stored order of the gates
    c = sigmoid(f) * c + sigmoid(i) * np.tanh(g)
    h = sigmoid(o) * np.tanh(c)
    out = weights["decoder.decoder.2.weight"][0, :, 0] @ np.maximum(h, 0) + weights["decoder.decoder.2.bias"][0]
    return float(sigmoid(out)), h.astype(np.float32), c.astype(np.float32)


def probabilities(weights, samples):
    """Speech probability of every whole step of 16 kHz samples, from a zero state."""
    h = np.zeros(HIDDEN, np.float32)
    c = np.zeros(HIDDEN, np.float32)
    context = np.zeros(CONTEXT, np.float32)
    result = []
    for start in range(0, len(samples) - CHUNK + 1, CHUNK):
        chunk = samples[start:start + CHUNK]
        p, h, c = step(weights, np.concatenate([context, chunk]), h, c)
        context = chunk[-CONTEXT:]
        result.append(p)
    return result


def main(argv):
    if len(argv) == 4 and argv[1] == "convert":
        write_safetensors(load_weights(argv[2]), argv[3])
    elif len(argv) == 5 and argv[1] == "fixture":
        samples = np.fromfile(argv[3], dtype="<f4")
        with open(argv[4], "w") as out:
            json.dump({"probabilities": probabilities(load_weights(argv[2]), samples)}, out)
            out.write("\n")
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

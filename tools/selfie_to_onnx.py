"""Converts a selfie segmentation TFLite graph into an ONNX model (opset 11)
that OpenCV's DNN module runs.

    selfie_to_onnx.py MODEL.tflite OUTPUT.onnx

The ONNX graph works in NCHW: input "input" 1 x 3 x H x W (RGB, 0..1), output
"mask" 1 x 1 x H x W (the foreground probability). The float16 weights behind
DEQUANTIZE become float32 initialisers; activations stay separate nodes, as in
the original graph."""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import tflite_reader


def _same_pads(size, kernel, stride, out):
    total = max((out - 1) * stride + kernel - size, 0)
    return [total // 2, total - total // 2]


class Converter:
    def __init__(self, model):
        self.model = model
        self.nodes = []
        self.initializers = []
        self.constants = {}  # tensor index -> float32 numpy array (NHWC or weight layout)
        for i, t in enumerate(model.tensors):
            if t.data is not None:
                self.constants[i] = t.data

    def name(self, index):
        return "t%d" % index

    def nchw(self, index):
        s = self.model.tensors[index].shape
        return [s[0], s[3], s[1], s[2]]

    def initializer(self, name, array):
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array, dtype=np.float32), name))
        return name

    def weight(self, index, name, perm):
        return self.initializer(name, self.constants[index].astype(np.float32).transpose(perm))

    def operand(self, index, node_name):
        """A binary operand: a graph value, or a constant turned into NCHW."""
        if index not in self.constants:
            return self.name(index)
        c = self.constants[index].astype(np.float32)
        if c.ndim == 4:
            c = c.transpose(0, 3, 1, 2)
        elif c.ndim == 1:
            c = c.reshape(1, -1, 1, 1)
        return self.initializer(node_name + "_const", c)

    def activation(self, op, y, code):
        if code == 0:
            return
        if code not in (1, 3):
            raise ValueError("unsupported fused activation %d" % code)
        pre = y + "_pre"
        self.nodes[-1].output[0] = pre
        if code == 1:
            self.nodes.append(helper.make_node("Relu", [pre], [y]))
        else:
            self.nodes.append(helper.make_node("Clip", [pre, self.initializer(y + "_lo", np.array(0)),
                                                        self.initializer(y + "_hi", np.array(6))], [y]))

    def conv(self, op, depthwise):
        o = op.options
        if o["dilation_w"] != 1 or o["dilation_h"] != 1:
            raise ValueError("dilated convolutions are not supported")
        x, out = op.inputs[0], op.outputs[0]
        w = self.constants[op.inputs[1]]
        _, kh, kw, _ = w.shape
        _, ih, iw, ic = self.model.tensors[x].shape
        _, oh, ow, _ = self.model.tensors[out].shape
        if o["padding"] == 0:
            ph = _same_pads(ih, kh, o["stride_h"], oh)
            pw = _same_pads(iw, kw, o["stride_w"], ow)
        else:
            ph = pw = [0, 0]
        y = self.name(out)
        inputs = [self.name(x)]
        if depthwise:
            if o["depth_multiplier"] != 1:
                raise ValueError("depth multipliers are not supported")
            inputs.append(self.weight(op.inputs[1], y + "_w", (3, 0, 1, 2)))  # 1HWC -> C1HW
        else:
            inputs.append(self.weight(op.inputs[1], y + "_w", (0, 3, 1, 2)))  # OHWI -> OIHW
        if len(op.inputs) > 2 and op.inputs[2] >= 0:
            inputs.append(self.initializer(y + "_b", self.constants[op.inputs[2]]))
        self.nodes.append(helper.make_node(
            "Conv", inputs, [y], kernel_shape=[kh, kw], strides=[o["stride_h"], o["stride_w"]],
            pads=[ph[0], pw[0], ph[1], pw[1]], group=ic if depthwise else 1))
        self.activation(op, y, o["activation"])

    def transpose_conv(self, op):
        padding, sw, sh = np.frombuffer(op.custom_options[:12], dtype="<i4")
        x, out = op.inputs[0], op.outputs[0]
        w = self.constants[op.inputs[1]]
        _, kh, kw, _ = w.shape
        _, ih, iw, _ = self.model.tensors[x].shape
        _, oh, ow, _ = self.model.tensors[out].shape
        # The output size is the graph's; whatever the full transposed
        # convolution has beyond it is cut, the same amount before as after.
        fh, fw = (ih - 1) * sh + kh, (iw - 1) * sw + kw
        top = max((fh - oh) // 2, 0) if padding == 1 else 0
        left = max((fw - ow) // 2, 0) if padding == 1 else 0
        y = self.name(out)
        self.nodes.append(helper.make_node(
            "ConvTranspose",
            [self.name(x), self.weight(op.inputs[1], y + "_w", (3, 0, 1, 2)),  # OHWI -> IOHW
             self.initializer(y + "_b", self.constants[op.inputs[2]])],
            [y], kernel_shape=[kh, kw], strides=[int(sh), int(sw)],
            pads=[top, left, fh - oh - top, fw - ow - left]))

    def convert(self):
        m = self.model
        for op in m.operators:
            y = self.name(op.outputs[0])
            if op.name == "DEQUANTIZE":
                self.constants[op.outputs[0]] = self.constants[op.inputs[0]].astype(np.float32)
            elif op.name == "CONV_2D":
                self.conv(op, depthwise=False)
            elif op.name == "DEPTHWISE_CONV_2D":
                self.conv(op, depthwise=True)
            elif op.name in ("ADD", "MUL"):
                a, b = (self.operand(i, y + "_%d" % n) for n, i in enumerate(op.inputs))
                self.nodes.append(helper.make_node("Add" if op.name == "ADD" else "Mul", [a, b], [y]))
                self.activation(op, y, op.options["activation"])
            elif op.name == "RELU":
                self.nodes.append(helper.make_node("Relu", [self.name(op.inputs[0])], [y]))
            elif op.name == "LOGISTIC":
                self.nodes.append(helper.make_node("Sigmoid", [self.name(op.inputs[0])], [y]))
            elif op.name == "HARD_SWISH":
                # x * relu6(x + 3) / 6; opset 11 has no HardSwish.
                x = self.name(op.inputs[0])
                self.nodes.append(helper.make_node("HardSigmoid", [x], [y + "_gate"], alpha=1 / 6, beta=0.5))
                self.nodes.append(helper.make_node("Mul", [x, y + "_gate"], [y]))
            elif op.name in ("AVERAGE_POOL_2D", "MEAN"):
                self.pool(op)
            elif op.name == "RESIZE_BILINEAR":
                self.resize(op)
            elif op.name == "CUSTOM" and op.custom_name == "Convolution2DTransposeBias":
                self.transpose_conv(op)
            else:
                raise ValueError("unsupported operator %s %s" % (op.name, op.custom_name))

        (inp,), (out,) = m.inputs, m.outputs
        # Rename the graph's ends to the names the program uses.
        for node in self.nodes:
            for i, v in enumerate(node.input):
                if v == self.name(inp):
                    node.input[i] = "input"
            for i, v in enumerate(node.output):
                if v == self.name(out):
                    node.output[i] = "mask"
        graph = helper.make_graph(
            self.nodes, "selfie_segmentation",
            [helper.make_tensor_value_info("input", TensorProto.FLOAT, self.nchw(inp))],
            [helper.make_tensor_value_info("mask", TensorProto.FLOAT, self.nchw(out))],
            self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)],
                                  producer_name="selfie_to_onnx")
        model.ir_version = 6
        onnx.checker.check_model(model)
        return model

    def pool(self, op):
        x, out = op.inputs[0], op.outputs[0]
        _, ih, iw, _ = self.model.tensors[x].shape
        y = self.name(out)
        if op.name == "MEAN":
            axes = sorted(int(a) for a in self.constants[op.inputs[1]])
            if axes != [1, 2] or not op.options["keep_dims"]:
                raise ValueError("only spatial means that keep dimensions are supported")
            whole = True
        else:
            o = op.options
            if o["activation"] != 0 or o["padding"] != 1:
                raise ValueError("only VALID average pooling without activation is supported")
            whole = o["filter_h"] == ih and o["filter_w"] == iw
            if not whole:
                self.nodes.append(helper.make_node(
                    "AveragePool", [self.name(x)], [y], kernel_shape=[o["filter_h"], o["filter_w"]],
                    strides=[o["stride_h"], o["stride_w"]]))
                return
        self.nodes.append(helper.make_node("GlobalAveragePool", [self.name(x)], [y]))

    def resize(self, op):
        o = op.options
        x, out = op.inputs[0], op.outputs[0]
        _, ih, iw, _ = self.model.tensors[x].shape
        _, oh, ow, _ = self.model.tensors[out].shape
        y = self.name(out)
        mode = ("align_corners" if o["align_corners"] else
                "half_pixel" if o["half_pixel_centers"] else "asymmetric")
        roi = self.initializer(y + "_roi", np.zeros(0))
        scales = self.initializer(y + "_scales", np.array([1, 1, oh / ih, ow / iw]))
        self.nodes.append(helper.make_node("Resize", [self.name(x), roi, scales], [y], mode="linear",
                                           coordinate_transformation_mode=mode))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    model = Converter(tflite_reader.load(sys.argv[1])).convert()
    onnx.save(model, sys.argv[2])


if __name__ == "__main__":
    main()

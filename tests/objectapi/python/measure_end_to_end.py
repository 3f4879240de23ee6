#!/usr/bin/env python3
"""Python host, end to end through ctypes: attaches the simulated sensor with the test helper library, lists and
connects it, streams frames to a Python callback and stops the stream from inside it, grabs a measurement stack
through the simulated board, processes it and checks every point against the scene's plane at 450 mm.
Usage: measure_end_to_end.py <libCorvane.so> <simulated-sensor helper library>."""
import ctypes
import os
import sys
import tempfile
import time

SUCCESS = -1
PLANE = 450.0
TOLERANCE = 0.02  # mm: noise-free rendering of a plane

FRAME_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class PointCloudParams(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("validPointCount", ctypes.c_int64)]


class ImageStackParams(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("bitsPerPixel", ctypes.c_uint32),
                ("frameCount", ctypes.c_uint32), ("serial", ctypes.c_uint32), ("reserved", ctypes.c_uint32)]


def main():
    library_path, helper_path = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="corvane-python-") as folder:
        os.chdir(folder)
        # Global, so that the SDK and the helper share one registry of simulated cameras.
        helper = ctypes.CDLL(helper_path, mode=ctypes.RTLD_GLOBAL)
        assert helper.SimulatedSensorAttach() == 0
        api = ctypes.CDLL(library_path)

        def call(name, *args):
            result = getattr(api, name)(*args)
            if result != SUCCESS:
                text = ctypes.c_char_p()
                api.GetLastErrorDesc(ctypes.byref(text))
                raise AssertionError(f"{name} answered {result}: {text.value!r}")

        devices, count = ctypes.POINTER(ctypes.c_void_p)(), ctypes.c_int()
        call("GetDeviceList", ctypes.byref(devices), ctypes.byref(count))
        assert count.value == 1, count.value
        device = ctypes.c_void_p(devices[0])
        call("DeviceConnect", device)

        # Live frames to a Python callback, stopped from inside it on the third frame.
        grabber, listener = ctypes.c_void_p(), ctypes.c_void_p()
        seen = {"frames": 0, "stop": 0}

        def on_frame(frame):
            seen["frames"] += 1
            if seen["frames"] == 3:
                seen["stop"] = api.ContinuousFrameGrabberStop(grabber)

        callback = FRAME_CALLBACK(on_frame)  # kept alive until the listener is destroyed
        call("CreateContinuousFrameGrabber", ctypes.byref(grabber))
        call("ContinuousFrameGrabberCaptureDevice", grabber, device)
        call("CreateFrameListener", ctypes.byref(listener), callback)
        call("ContinuousFrameGrabberSetFrameListener", grabber, listener)
        call("ContinuousFrameGrabberStart", grabber)
        deadline = time.monotonic() + 20.0
        while seen["stop"] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert seen["stop"] == SUCCESS, seen
        grabbing = ctypes.c_bool(True)
        call("ContinuousFrameGrabberGrabbing", grabber, ctypes.byref(grabbing))
        assert not grabbing.value
        call("ContinuousFrameGrabberDestroy", grabber)
        call("DestroyFrameListener", listener)

        # One measurement stack through the board.
        stack_grabber, stack = ctypes.c_void_p(), ctypes.c_void_p()
        call("CreateImageStackGrabber", ctypes.byref(stack_grabber))
        call("ImageStackGrabberCaptureDevice", stack_grabber, device)
        call("ImageStackGrabberStart", stack_grabber)
        call("ImageStackGrabberGrab", stack_grabber, ctypes.byref(stack))
        call("ImageStackGrabberStop", stack_grabber)
        stack_params, size = ImageStackParams(), ctypes.c_uint32(ctypes.sizeof(ImageStackParams))
        call("ImageStackGetParams", stack, ctypes.byref(stack_params), ctypes.byref(size))
        assert (stack_params.frameCount, stack_params.width, stack_params.height) == (28, 64, 48), stack_params

        # Processing with the device's settings and the sensor's database.
        settings, database, processor, cloud = (ctypes.c_void_p() for _ in range(4))
        call("DeviceGetSettings", device, ctypes.byref(settings))
        call("SettingsSensorDatabase", settings, ctypes.byref(database))
        call("SensorDBLoadPath", database, b"sensor.sdb")
        call("CreatePointCloudProcessor", ctypes.byref(processor))
        call("PointCloudProcessorProcess", processor, stack, settings, ctypes.byref(cloud))
        params, size = PointCloudParams(), ctypes.c_uint(16)
        call("PointCloudGetParams", cloud, ctypes.byref(params), ctypes.byref(size))
        records = (ctypes.c_float * (4 * params.width * params.height))()
        call("PointCloudGetDataBufferCopy", cloud, records)
        depths = [records[i + 2] for i in range(0, len(records), 4) if records[i + 2] != -1.0]
        assert len(depths) == params.validPointCount, (len(depths), params.validPointCount)
        assert len(depths) > params.width * params.height // 2, len(depths)
        worst = max(abs(z - PLANE) for z in depths)
        print(f"frames seen {seen['frames']}, valid points {len(depths)}, largest depth error {worst:.4f} mm")
        assert worst <= TOLERANCE, worst
        call("PointCloudSave", cloud, b"measurement.pcm", 0)

        call("DeviceDisconnect", device)
        call("Terminate")
        helper.SimulatedSensorDetach()
        os.chdir("/")
    print("ok")


if __name__ == "__main__":
    main()

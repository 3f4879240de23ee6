#!/usr/bin/env python3
"""Python host: processes a rendered measurement through the object API with ctypes, an independent caller of
the shared library, and checks the plane. Usage: process_measurement.py <libCorvane.so> <render program>."""
import ctypes
import os
import subprocess
import sys
import tempfile

SUCCESS = -1
PLANE = 450.0


class PointCloudParams(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("validPointCount", ctypes.c_int64)]


class ImageStackParams(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("bitsPerPixel", ctypes.c_uint32),
                ("frameCount", ctypes.c_uint32), ("serial", ctypes.c_uint32), ("reserved", ctypes.c_uint32)]


def main():
    library_path, renderer = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="corvane-python-") as folder:
        os.chdir(folder)
        subprocess.run([renderer], check=True)
        api = ctypes.CDLL(library_path)
        handle = ctypes.POINTER(ctypes.c_void_p)

        def call(name, *args):
            result = getattr(api, name)(*args)
            if result != SUCCESS:
                text = ctypes.c_char_p()
                api.GetLastErrorDesc(ctypes.byref(text))
                raise AssertionError(f"{name} answered {result}: {text.value!r}")

        stack, settings, database, processor, cloud = (ctypes.c_void_p() for _ in range(5))
        call("CreateImageStack", ctypes.byref(stack))
        call("ImageStackLoad", stack, b"plane.stack")
        stack_params, size = ImageStackParams(), ctypes.c_uint32(ctypes.sizeof(ImageStackParams))
        call("ImageStackGetParams", stack, ctypes.byref(stack_params), ctypes.byref(size))
        assert (stack_params.frameCount, stack_params.width, stack_params.height) == (28, 306, 256), stack_params
        call("CreateSensorSettings", ctypes.byref(settings))
        call("SettingsSensorDatabase", settings, ctypes.byref(database))
        call("SensorDBLoadPath", database, b"plane.sdb")
        call("SettingsLoadPath", settings, b"plane.xml")
        call("CreatePointCloudProcessor", ctypes.byref(processor))
        call("PointCloudProcessorProcess", processor, stack, settings, ctypes.byref(cloud))

        params, size = PointCloudParams(), ctypes.c_uint(16)
        call("PointCloudGetParams", cloud, ctypes.byref(params), ctypes.byref(size))
        assert (params.width, params.height) == (306, 256), (params.width, params.height)
        records = (ctypes.c_float * (4 * params.width * params.height))()
        call("PointCloudGetDataBufferCopy", cloud, records)
        depths = [records[i + 2] for i in range(0, len(records), 4) if records[i + 2] != -1.0]
        assert len(depths) == params.validPointCount, (len(depths), params.validPointCount)
        assert len(depths) > params.width * params.height // 2, len(depths)
        worst = max(abs(z - PLANE) for z in depths)
        print(f"valid points {len(depths)}, largest depth error {worst:.4f} mm")
        assert worst < 0.02, worst

        # A refused call answers its code and leaves its text.
        assert api.DestroyObject(None) == 101
        text = ctypes.c_char_p()
        api.GetLastErrorDesc(ctypes.byref(text))
        assert text.value == b"Null pointer arg", text.value
        call("PointCloudSave", cloud, b"plane.pcm", 0)
        call("Terminate")
        os.chdir("/")
    print("ok")


if __name__ == "__main__":
    main()

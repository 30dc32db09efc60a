"""A recording log server on loopback, built on python3-grpcio, for tests.

The messages come from rpc/logs.proto, compiled for Python at test time.
"""
import importlib
import pathlib
import subprocess
import sys
import threading
from concurrent import futures

import grpc

from conftest import BUILD

ROOT = pathlib.Path(__file__).resolve().parents[2]
_lock = threading.Lock()


def pb():
    """The logs_pb2 module generated from the schema."""
    with _lock:
        out = BUILD / "e2e_py"
        out.mkdir(parents=True, exist_ok=True)
        made = out / "logs_pb2.py"
        if not made.exists() or made.stat().st_mtime < (ROOT / "rpc" / "logs.proto").stat().st_mtime:
            subprocess.run(["protoc", f"--proto_path={ROOT / 'rpc'}", f"--python_out={out}", "logs.proto"],
                           check=True, timeout=60)
        if str(out) not in sys.path:
            sys.path.insert(0, str(out))
        return importlib.import_module("logs_pb2")


class Stream:
    """What the server saw of one SendLog call."""

    def __init__(self, metadata):
        self.metadata = metadata
        self.lines = []  # LogLine messages in arrival order
        self.ended = threading.Event()
        self.error = None  # set when the client broke the call

    @property
    def cert(self):
        return dict(self.metadata).get("tarvanex-cert")


class LogServer:
    """Serves /Morvix/SendLog. `handler(stream, request_iterator, context)`
    may replace the default behaviour (receive everything, answer once)."""

    def __init__(self, handler=None, credentials=None, address="127.0.0.1:0"):
        self.pb = pb()
        self.streams = []
        self.cond = threading.Condition()
        self._handler = handler
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
        rpc = grpc.stream_unary_rpc_method_handler(
            self._serve,
            request_deserializer=self.pb.LogLine.FromString,
            response_serializer=self.pb.ReceiveResponse.SerializeToString)
        self.server.add_generic_rpc_handlers(
            (grpc.method_handlers_generic_handler("Morvix", {"SendLog": rpc}),))
        if credentials is None:
            self.port = self.server.add_insecure_port(address)
        else:
            self.port = self.server.add_secure_port(address, credentials)
        self.server.start()

    def _serve(self, request_iterator, context):
        stream = Stream(list(context.invocation_metadata()))
        with self.cond:
            self.streams.append(stream)
            self.cond.notify_all()
        try:
            if self._handler is not None:
                return self._handler(stream, request_iterator, context)
            for msg in request_iterator:
                with self.cond:
                    stream.lines.append(msg)
                    self.cond.notify_all()
            return self.pb.ReceiveResponse(message=f"received {len(stream.lines)} lines", elapsed_time=7)
        except grpc.RpcError as e:
            stream.error = e
            raise
        finally:
            stream.ended.set()
            with self.cond:
                self.cond.notify_all()

    def wait_for(self, predicate, timeout=30):
        with self.cond:
            ok = self.cond.wait_for(lambda: predicate(self), timeout)
        assert ok, "condition not reached on the server"

    def stop(self):
        self.server.stop(grace=None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

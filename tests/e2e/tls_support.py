"""Certificates made with openssl for TLS tests: a throw-away CA and server
certificates signed by it, written under a temporary directory."""
import pathlib
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class Pki:
    """A CA in `directory`; `ca_pem` is the path a client is told to trust."""

    def __init__(self, directory, name="ca"):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.ca_key = self.dir / f"{name}.key"
        self.ca_pem = self.dir / f"{name}.pem"
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", self.ca_key, "-out", self.ca_pem, "-days", "2", "-subj", f"/CN=Test CA {name}",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)

    def server(self, label, dns=("localhost",), ips=("127.0.0.1", "::1"), days=2, usage="serverAuth"):
        """(key bytes, certificate chain bytes) for a server valid for the names given; with no
        names at all the certificate has no subjectAltName, only its common name `label`.
        A negative `days` makes a certificate that has already expired."""
        key = self.dir / f"{label}.key"
        csr = self.dir / f"{label}.csr"
        crt = self.dir / f"{label}.pem"
        ext = self.dir / f"{label}.ext"
        san = ",".join([f"DNS:{d}" for d in dns] + [f"IP:{i}" for i in ips])
        ext.write_text((f"subjectAltName={san}\n" if san else "") +
                       f"extendedKeyUsage={usage}\nbasicConstraints=CA:FALSE\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                 "-out", csr, "-subj", f"/CN={label}", cwd=self.dir)
        _openssl("x509", "-req", "-in", csr, "-CA", self.ca_pem, "-CAkey", self.ca_key, "-CAcreateserial",
                 "-out", crt, "-days", str(days), "-extfile", ext, cwd=self.dir)
        return key.read_bytes(), crt.read_bytes()

    def agent(self, certname):
        """(key bytes, certificate bytes) as a Puppet CA issues an agent's: the
        certname as common name and subjectAltName, for server and client use."""
        return self.server(certname, dns=(certname,), ips=(), usage="serverAuth,clientAuth")

    def server_files(self, label, **names):
        """(key path, certificate path) as server() writes them."""
        self.server(label, **names)
        return self.dir / f"{label}.key", self.dir / f"{label}.pem"

    def credentials(self, label, **names):
        """grpcio server credentials for a certificate valid for the names given."""
        import grpc
        key, chain = self.server(label, **names)
        return grpc.ssl_server_credentials([(key, chain)])

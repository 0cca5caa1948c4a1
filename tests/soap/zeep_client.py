#!/usr/bin/python3
"""A client written with zeep (python3-zeep) in strict mode: loads the document/literal WSDL
at the address given and calls operations of the port type it describes through the proxy
zeep builds from it. Prints one "name=value" line per value received, for the test to check.

Usage: zeep_client.py WSDL-URL
"""
import sys

import requests
import zeep
from zeep.transports import Transport


def show(prefix, value):
    if value is None:
        print(f"{prefix}=<nil>")
    elif hasattr(value, "__values__"):
        for name, item in value.__values__.items():
            show(f"{prefix}.{name}", item)
    elif isinstance(value, list):
        print(f"{prefix}=" + ",".join(str(v) for v in value))
    else:
        print(f"{prefix}={value}")


def main():
    session = requests.Session()
    session.trust_env = False  # loopback only: no proxy from the environment
    client = zeep.Client(sys.argv[1], transport=Transport(session=session),
                         settings=zeep.Settings(strict=True))
    service = client.service
    port_type = client.wsdl.services[next(iter(client.wsdl.services))]
    name = next(iter(port_type.ports))
    if name == "OrvexPlexaWSPort":
        show("SetClientRequest", service.SetClientRequest(Value={
            "ClientAction": "ca2pCommit",
            "StructureName": "U1RSVUNU",
            "XMLDataPacket": '<tag a="1">&amp; \u00fc</tag>',
            "Compression": "c_Base64_LZ",
            "IDRequest": "zeep-1",
            "FSGUID": "RlNHVUlE",
        }))
        show("GetCertificate", service.GetCertificate(RootCert="root-in", CertFile="cert-in"))
        show("GetStructuresList", service.GetStructuresList())
        show("RemoveFS", service.RemoveFS(FSInstanceGUID="{GUID}"))
    elif name == "IWSDLPublishPort":
        show("GetPortTypeList", service.GetPortTypeList())
        show("GetTypeSystemsList", service.GetTypeSystemsList())
        wsdl = service.GetWSDLForPortType(PortType="OrvexPlexaWS")
        show("GetWSDLForPortType.binding", "rpc" if 'style="rpc"' in wsdl else "other")
    else:
        sys.exit(f"unexpected port {name}")


if __name__ == "__main__":
    main()

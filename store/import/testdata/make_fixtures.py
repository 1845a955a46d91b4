#!/usr/bin/env python3
"""Writes the binary fixtures of the connection importer tests into this
folder: property lists (plistlib), ZIP archives (zipfile, one with a
symbolic-link entry) and a password-protected TablePlus export sealed with
the openssl command-line tool. Run it again after changing it; the outputs
are committed so the tests need neither Python nor openssl."""

import os
import plistlib
import stat
import struct
import subprocess
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def out(name):
    return os.path.join(HERE, name)


def write_plists():
    favorites = {"Favorites Root": {"Name": "FAVORITES", "Children": [
        {"name": "Shop", "type": 0, "host": "db1", "port": 3307, "user": "ann", "database": "shop",
         "colorIndex": 0, "useSSL": 1, "sslCACertFileLocation": "~/ca.pem",
         "sslCACertFileLocationEnabled": 1},
        {"Name": "Team", "Children": [
            {"name": "Tunnel", "type": 2, "host": "127.0.0.1", "user": "root", "sshHost": "jump",
             "sshUser": "ops", "sshPort": 2222, "sshKeyLocation": "id_rsa", "colorIndex": 3},
            {"name": "Sock", "type": 1},
        ]},
    ]}}
    with open(out("Favorites.plist"), "wb") as f:
        plistlib.dump(favorites, f, fmt=plistlib.FMT_BINARY)

    connections = [
        {"ID": "c1", "ConnectionName": "PG prod", "Driver": "PostgreSQL", "DatabaseHost": "pg.example",
         "DatabasePort": "5432", "DatabaseUser": "app", "DatabaseName": "shop",
         "DatabasePassword": "s3cret", "GroupID": "g1", "Enviroment": "production",
         "Environment": "development", "tLSMode": 1,
         "isOverSSH": True, "isUsePrivateKey": True, "ServerAddress": "bastion", "ServerPort": 22,
         "ServerUser": "ops", "ServerPrivateKeyName": "id_rsa", "PrivateKeyPassword": "keypass"},
        {"ID": "c2", "ConnectionName": "Local socket", "Driver": "MySQL", "isUseSocket": True},
    ]
    with open(out("Connections.plist"), "wb") as f:
        plistlib.dump(connections, f, fmt=plistlib.FMT_BINARY)
    with open(out("ConnectionGroups.plist"), "wb") as f:
        plistlib.dump([{"ID": "g1", "Name": "Old"}, {"ID": "g1", "Name": "Shop"}], f, fmt=plistlib.FMT_XML)



def zip_symlink(z, name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(info, target)


def write_archives():
    data_sources = open(out("data-sources.json"), "rb").read()
    with zipfile.ZipFile(out("project.dbp"), "w") as z:
        z.writestr("shop/.dbeaver/data-sources.json", data_sources)
        z.writestr("shop\\.dbeaver\\data-sources-2.JSON", b'{"connections":{"m":{"driver":"mysql8",'
                   b'"name":"Second","configuration":{"host":"my","port":3306}}}}')
        z.writestr("shop/.dbeaver/data-sources.json/", b"")
        z.writestr("data-sources.json", b'{"connections":{"top":{"driver":"postgres-jdbc"}}}')
        zip_symlink(z, "other/.dbeaver/data-sources-9.json", "/etc/passwd")
    with zipfile.ZipFile(out("no-connections.dbp"), "w") as z:
        z.writestr("data-sources.json", data_sources)
        z.writestr("proj/settings/data-sources.json", data_sources)
    with zipfile.ZipFile(out("settings.zip"), "w") as z:
        z.writestr("options/dataSources.xml",
                   '<application><component name="dataSourceStorage">'
                   '<data-source name="Archived" uuid="a1"><driver-ref>postgresql</driver-ref>'
                   '<jdbc-url>jdbc:postgresql://arch:5432/db</jdbc-url>'
                   '<ssh-properties><enabled>true</enabled><ssh-config-id>s1</ssh-config-id></ssh-properties>'
                   '</data-source></component></application>')
        z.writestr("options/sshConfigs.xml",
                   '<application><component name="SshConfigs"><configs>'
                   '<sshConfig id="s1" host="jump" port="2200" username="me" authType="OPEN_SSH"/>'
                   '</configs></component></application>')
    # A bomb: 20 MiB of zeros in a small wanted entry.
    with zipfile.ZipFile(out("bomb.dbp"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("p/.dbeaver/data-sources.json", b"\0" * (20 * 1024 * 1024))


def write_sealed_tableplus():
    """A protected TablePlus export built only with the openssl tool."""
    plain = open(out("tableplus-export.json"), "rb").read()
    password = "correct horse"
    enc_salt = bytes(range(1, 9))
    mac_salt = bytes(range(11, 19))
    iv = bytes(range(21, 37))

    def kdf(salt):
        hex_key = subprocess.run(
            ["openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA1", "-kdfopt", "pass:" + password,
             "-kdfopt", "hexsalt:" + salt.hex(), "-kdfopt", "iter:10000", "PBKDF2"],
            check=True, capture_output=True, text=True).stdout.strip()
        return hex_key.replace(":", "").lower()

    enc_key = kdf(enc_salt)
    mac_key = kdf(mac_salt)
    cipher = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", enc_key, "-iv", iv.hex()],
                            input=plain, check=True, capture_output=True).stdout
    head = bytes([3, 1]) + enc_salt + mac_salt + iv + cipher
    mac_hex = subprocess.run(["openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + mac_key],
                             input=head, check=True, capture_output=True).stdout.decode().split()[-1]
    with open(out("tableplus-sealed.tableplusconnection"), "wb") as f:
        f.write(head + bytes.fromhex(mac_hex))


if __name__ == "__main__":
    write_plists()
    write_archives()
    write_sealed_tableplus()

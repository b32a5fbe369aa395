#!/usr/bin/env python3
"""Makes the mod archive fixtures: with Info-ZIP zip where it can make the
case, with zipfile for names and fields zip never writes. Usage:
mod_archives.py FOLDER. Every archive lands in FOLDER."""
import hashlib
import os
import struct
import subprocess
import sys
import zipfile

out = os.path.abspath(sys.argv[1])
src = os.path.join(out, 'src')
os.makedirs(src, exist_ok=True)


def at(name):
    return os.path.join(out, name)


def manifest(version='1.0.0', extra=''):
    return ('format_version = 6\nid = "pkg"\nversion = "%s"\nname = "Pkg"\n%s'
            '[[target]]\ngame_id = "*"\n' % (version, extra))


MAN = manifest()
PAYLOAD = bytes(range(256)) * 64 + b'some text, some more text. ' * 500
with open(os.path.join(src, 'manifest.toml'), 'w') as f:
    f.write(MAN)
with open(os.path.join(src, 'payload.bin'), 'wb') as f:
    f.write(PAYLOAD)
if not os.path.lexists(os.path.join(src, 'link')):
    os.symlink('payload.bin', os.path.join(src, 'link'))


def zip_tool(name, *args, files=('manifest.toml', 'payload.bin'), stdin=None):
    if os.path.exists(at(name)):
        os.remove(at(name))
    subprocess.run(['zip', '-q', *args, at(name), *files], cwd=src, check=True, input=stdin)


zip_tool('stored.zip', '-0')
zip_tool('deflate1.zip', '-1')
zip_tool('deflate9.zip', '-9')
# To a pipe zip cannot seek back: sizes and CRC follow each entry's data.
piped = subprocess.run(['zip', '-q', '-', 'manifest.toml', 'payload.bin'], cwd=src,
                       stdout=subprocess.PIPE, check=True).stdout
with open(at('piped.zip'), 'wb') as f:
    f.write(piped)
# zip ends comment lines with CR LF: 648 lines of 101 bytes and 87 more make 65,535.
zip_tool('comment.zip', '-z', stdin=(('c' * 99 + '\n') * 648 + 'c' * 87).encode())
zip_tool('bzip2.zip', '-Z', 'bzip2')
zip_tool('encrypted.zip', '-P', 'secret')
zip_tool('link.zip', '-y', files=('manifest.toml', 'link'))


def python_zip(name, entries, comment=b''):
    """entries: (name, bytes, method) in order."""
    with zipfile.ZipFile(at(name), 'w') as z:
        for entry_name, data, method in entries:
            info = zipfile.ZipInfo(entry_name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.external_attr = (0o40755 if entry_name.endswith('/') else 0o100644) << 16
            z.writestr(info, data)
        z.comment = comment


def patch_central(name, entry_name, offset, value):
    """Overwrites a u32 field of one central directory entry."""
    data = bytearray(open(at(name), 'rb').read())
    raw = entry_name.encode()
    pos = data.find(b'PK\x01\x02')
    while pos >= 0:
        length = struct.unpack_from('<H', data, pos + 28)[0]
        if bytes(data[pos + 46:pos + 46 + length]) == raw:
            struct.pack_into('<I', data, pos + offset, value(struct.unpack_from('<I', data, pos + offset)[0]))
        pos = data.find(b'PK\x01\x02', pos + 4)
    open(at(name), 'wb').write(bytes(data))


S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
base = [('manifest.toml', MAN.encode(), D)]
python_zip('name_backslash.zip', base + [('..\\x', b'x', S)])
python_zip('name_drive.zip', base + [('C:x', b'x', S)])
python_zip('name_absolute.zip', base + [('/x', b'x', S)])
python_zip('name_double_slash_dir.zip', base + [('a//', b'', S)])
python_zip('manifest_dir.zip', [('manifest.toml/', b'', S), ('payload.bin', b'p', S)])
python_zip('manifest_in_subfolder.zip', [('sub/manifest.toml', MAN.encode(), D)])
python_zip('no_entries.zip', [])
python_zip('stored_10_12.zip', base + [('payload.bin', b'0123456789', S)])
patch_central('stored_10_12.zip', 'payload.bin', 24, lambda v: 12)
python_zip('bad_crc.zip', base + [('payload.bin', PAYLOAD, D)])
patch_central('bad_crc.zip', 'payload.bin', 16, lambda v: v ^ 1)
python_zip('inflate_short.zip', base + [('payload.bin', PAYLOAD, D)])
patch_central('inflate_short.zip', 'payload.bin', 24, lambda v: v + 1)
python_zip('inflate_long.zip', base + [('payload.bin', PAYLOAD, D)])
patch_central('inflate_long.zip', 'payload.bin', 24, lambda v: v - 1)
python_zip('entries_4097.zip', base + [('f%d' % i, b'', S) for i in range(4096)])
python_zip('entries_4096.zip', base + [('f%d' % i, b'', S) for i in range(4095)])
limit = 0x10000000 - len(MAN)
for name, size in (('sizes_at_limit.zip', limit), ('sizes_over_limit.zip', limit + 1)):
    python_zip(name, [('manifest.toml', MAN.encode(), S), ('big.bin', b'b', S)])
    patch_central(name, 'big.bin', 20, lambda v, size=size: size)
    patch_central(name, 'big.bin', 24, lambda v, size=size: size)
# The end record one byte further back than a full comment allows.
python_zip('end_too_far.zip', base, comment=b'c' * 65535)
with open(at('end_too_far.zip'), 'ab') as f:
    f.write(b'c')
with open(at('short21.zip'), 'wb') as f:
    f.write(b'PK\x05\x06' + bytes(17))
with open(at('no_end.zip'), 'wb') as f:
    f.write(b'PK\x03\x04' + bytes(40))
python_zip('developer_only.zip', [('manifest.toml', manifest(extra='channel = "developer"\n').encode(), D)])
python_zip('bad_version.zip', [('manifest.toml', manifest('1.0.0-x/../../y').encode(), D)])
# A NUL inside an entry name: Python's zipfile cuts names there, so it is
# put in afterwards (the name's length stays).
python_zip('name_nul.zip', [('manifest.toml', MAN.encode(), D), ('aXb.bin', b'x', S)])
with open(at('name_nul.zip'), 'rb') as f:
    data = f.read()
with open(at('name_nul.zip'), 'wb') as f:
    f.write(data.replace(b'aXb.bin', b'a\x00b.bin'))
# A few kilobytes whose manifest holds a million-element array.
python_zip('million_elements.zip', [('manifest.toml', manifest(extra='big = [' + '1,' * 1000000 + ']\n').encode(), D)])

# A good package: a deflated manifest owning an overlay, and names that land
# at their normal place.
digest = hashlib.sha256(PAYLOAD).hexdigest()
good = manifest('2.1.0') .replace('[[target]]\ngame_id = "*"\n',
                                  '[[target]]\ngame_id = "*"\ndisc_sha256 = "%s"\n' % ('a' * 64))
good += '[[feature]]\nid = "f"\nname = "F"\n'
good += ('[[overlay]]\nfeature = "f"\ntarget = "disc_user"\noffset = 4096\n'
         'file = "data/payload.bin"\nsha256 = "%s"\n' % digest)
python_zip('good.zip', [('manifest.toml', good.encode(), D), ('data/', b'', S),
                        ('data/payload.bin', PAYLOAD, D), ('./docs/a.txt', b'a', S),
                        ('docs//b.txt', b'b', D), ('x/../docs/c.txt', b'c', S),
                        ('docs\\d.txt', b'd', S), ('empty/', b'', S),
                        ('docs/a.txt', b'A', S)])

#!/usr/bin/perl
# A feature server written with Perl's SOAP::Lite on SOAP::Transport::HTTP::Daemon, which
# serves one connection at a time: while a client keeps a connection open, every other
# connection waits. Listens on 127.0.0.1 at a free port and prints "listening on <port>"
# first. Structures answers XMLDataPacket prefixed with "perl:" and IDRequest echoed; a
# StructureName of SLOW makes it take half a second first.
# Usage: peer_single_fs.pl [ENCODING]   (the encoding it writes its answers in; UTF-8 if none)
use strict;
use warnings;
# XMLDataPacket is a contract name; SOAP::Lite's warning about names starting with XML is noise.
BEGIN { $SIG{__WARN__} = sub { warn @_ unless $_[0] =~ /reserved prefix 'XML'/ } }
use utf8;
use SOAP::Transport::HTTP;
use Time::HiRes ();

package PeerDeserializer;
our @ISA = ('SOAP::Deserializer');
sub typecast {
    my ($self, $value, $name, $attrs, $children, $type) = @_;
    return (defined $type && $type =~ /^\{urn:PlexaServicesIntf\}/ && !ref $children) ? $value : undef;
}

package StructuresInfo;
sub Structures {
    my ($class, $req) = @_;
    my $s = sub { my $v = $req->{$_[0]}; defined $v ? $v : '' };
    Time::HiRes::sleep(0.5) if $s->('StructureName') eq 'SLOW';
    return SOAP::Data->name('return')->type('ns2:TServerAnswer')->attr({'xmlns:ns2' => 'urn:PlexaServicesIntf'})
        ->value(\SOAP::Data->value(
            SOAP::Data->name(XMLDataPacket => 'perl:' . $s->('XMLDataPacket'))->type('string'),
            SOAP::Data->name(Compression => 'c_Base64')->type('ns2:TCompression'),
            SOAP::Data->name(IDRequest => $s->('IDRequest'))->type('string'),
            SOAP::Data->name(PXInfo => 'Grüße aus Perl')->type('string')));
}

package main;
$| = 1;
my $encoding = shift;
my $daemon = SOAP::Transport::HTTP::Daemon->new(LocalAddr => '127.0.0.1', LocalPort => 0, Reuse => 0)
    or die "cannot listen: $!\n";
$daemon->deserializer(PeerDeserializer->new);
$daemon->serializer->encoding($encoding) if $encoding;
$daemon->dispatch_with({'urn:SendStructuresInfoIntf-IStructuresInfo' => 'StructuresInfo'});
$daemon->dispatch_to('StructuresInfo');
print "listening on " . $daemon->sockport . "\n";
$daemon->handle;

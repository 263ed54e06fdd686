#!/usr/bin/env perl
# The faces write only through operations. Usage: face_writes.pl <src dir> <face folders...>
#
# Which store functions write is read from the stores themselves, not from their names: a function of
# src/db writes when a statement it runs (a text of its own, a constant it names, a macro such a constant
# spells) inserts, updates, deletes, locks rows or advances a sequence, or when it calls a store function that
# does. A face (a file under one of the face folders) then fails when it
#   - names such a function (`models::lock::finish_ticket(...)`, through a namespace alias or a using too),
#   - holds a writing statement of its own,
#   - opens a transaction (`pg::Transaction`, `.begin()` on an executor, an `ops::UnitOfWork`).
# Prints one line a fault, `src/<file>:<line>: ...`; exits 1 on any.
use strict;
use warnings;
use File::Find;
use FindBin;
use lib $FindBin::Bin;
use CxxText qw(slurp scan line_of sources_under shown_path);

my ($src, @faces) = @ARGV;


my $WRITES = qr/\b(?:insert\s+into|update\s+(?:only\s+)?[\w."]+(?:\s+(?:as\s+)?\w+)?\s+set|delete\s+from
                  |truncate|merge\s+into|for\s+(?:no\s+key\s+)?update|for\s+(?:key\s+)?share
                  |pg_advisory(?:_xact)?_lock)\b|\b(?:nextval|setval)\s*\(/xi;

# A statement may write through a function of the schema (`select ... from lock_acquire(...)`): the
# migrations' functions whose bodies write, or call one that does, count as writes too.
{
    my %body;
    for my $file (sort glob("$src/../migrations/*.up.sql")) {
        my $text = slurp($file);
        while ($text =~ /\bcreate\s+(?:or\s+replace\s+)?function\s+(?:\w+\.)?(\w+)\s*\(.*?\$(\w*)\$(.*?)\$\2\$/gsi) {
            $body{ lc $1 } .= " $3";
        }
    }
    my %writing;
    for (my $more = 1; $more;) {
        $more = 0;
        my $also = join '|', map { quotemeta } sort keys %writing;
        for my $name (sort keys %body) {
            next if $writing{$name};
            next unless $body{$name} =~ $WRITES || ($also ne '' && $body{$name} =~ /\b(?:$also)\s*\(/i);
            $writing{$name} = $more = 1;
        }
    }
    if (%writing) {
        my $also = join '|', map { quotemeta } sort keys %writing;
        $WRITES = qr/$WRITES|\b(?:$also)\s*\(/i;
    }
}

sub strings_in {
    my ($code, $strings) = @_;
    return join ' ', map { $strings->[$_] } ($code =~ /"(\d+)"/g);
}

# --- The stores -------------------------------------------------------------------------------------------
my (%fn_text, %fn_calls, %constant, %macro);
my @store_files;
find(sub { push @store_files, $File::Find::name if /\.(?:cpp|hpp)$/ }, "$src/db");
for my $file (sort @store_files) {
    my ($code, $strings) = scan(slurp($file));
    # Macros first: a constant may spell its statement out of them.
    while ($code =~ /^[ \t]*#[ \t]*define[ \t]+(\w+)((?:[^\n]*\\\n)*[^\n]*)/mg) {
        my ($name, $body) = ($1, $2);
        $macro{$name} = strings_in($body, $strings) . ' ' . join(' ', $body =~ /\b([A-Z][A-Z0-9_]+)\b/g);
    }
    $code =~ s/^[ \t]*#(?:[^\n]*\\\n)*[^\n]*//mg;

    my @scope;    # namespace names; undef for a scope that is no namespace
    my $head = 0;    # where the text that opens the next brace begins
    my $i = 0;
    while ($code =~ /([{};])/g) {
        my $at = pos($code) - 1;
        my $before = substr($code, $head, $at - $head);
        $head = $at + 1;
        if ($1 eq ';') {
            if ($before =~ /\bconstexpr\b[^=]*?\b(\w+)\s*=(.*)$/s) {
                $constant{$1} = $2;
            }
            next;
        }
        if ($1 eq '}') { pop @scope; next }
        if ($before =~ /\bnamespace\s*([\w:]*)\s*$/) {
            push @scope, $1;
            next;
        }
        # Anything else at namespace scope that opens a brace after a parameter list is a function.
        my $at_namespace = !grep { !defined } @scope;
        if ($at_namespace && $before =~ /(?:^|[\s*&>:])((?:\w+::)*\w+)\s*\((?:[^()]|\([^()]*\))*\)[^=(){};]*$/s
            && $before !~ /=\s*[^()]*$/) {
            my $name = $1;
            my $path = join '::', grep { $_ ne '' } @scope;
            my $depth = 1;
            my $start = $head;
            while ($depth && $code =~ /([{}])/g) { $depth += $1 eq '{' ? 1 : -1 }
            my $body = substr($code, $start, pos($code) - 1 - $start);
            $head = pos($code);
            my $full = $path eq '' ? $name : "${path}::$name";
            $fn_text{$full} .= ' ' . strings_in($body, $strings);
            push @{ $fn_calls{$full} }, map { [$path, $_] } ($body =~ /\b((?:\w+::)*\w+)\b/g);
            next;
        }
        push @scope, undef;
    }
}

sub statement_text {    # a constant's or macro's text, its macros spelled out
    my ($name, $seen) = @_;
    return '' if $seen->{$name}++;
    my $text = '';
    if (exists $constant{$name}) {
        # A constant's initializer is code: strings by their placeholder, macros by their names.
        $text = $constant{$name};
    } elsif (exists $macro{$name}) {
        $text = $macro{$name};
        my @names = ($text =~ /\b([A-Z][A-Z0-9_]+)\b/g);
        return $text . ' ' . join ' ', map { statement_text($_, $seen) } @names;
    }
    return $text;
}

# Resolves a name used inside namespace `path` to the store functions it may mean.
sub resolve {
    my ($path, $name) = @_;
    my @parts = split /::/, $path;
    while (1) {
        my $full = join '::', @parts, $name;
        return $full if exists $fn_text{$full};
        last unless @parts;
        pop @parts;
    }
    return undef;
}

my %writes;
# Constants' texts: their string placeholders were numbered per file, so they were read as code; read them
# again through the file that defines them.
my %constant_text;
for my $file (sort @store_files) {
    my ($code, $strings) = scan(slurp($file));
    while ($code =~ /\bconstexpr\b[^=;{}]*?\b(\w+)\s*=([^;]*);/g) {
        my ($name, $init) = ($1, $2);
        my $text = strings_in($init, $strings);
        for my $m ($init =~ /\b([A-Z][A-Z0-9_]+)\b/g) { $text .= ' ' . statement_text($m, {}) }
        $constant_text{$name} = $text;
    }
}
for my $full (keys %fn_text) {
    my $text = $fn_text{$full};
    for my $call (@{ $fn_calls{$full} }) {
        my ($path, $name) = @$call;
        $text .= ' ' . $constant_text{$name} if exists $constant_text{$name};
        $text .= ' ' . statement_text($name, {}) if exists $macro{$name};
    }
    $writes{$full} = 1 if $text =~ $WRITES;
}
# A function that calls a writing store function writes too.
for (my $more = 1; $more;) {
    $more = 0;
    for my $full (keys %fn_calls) {
        next if $writes{$full};
        for my $call (@{ $fn_calls{$full} }) {
            my $target = resolve(@$call);
            next unless defined $target && $writes{$target};
            $writes{$full} = $more = 1;
            last;
        }
    }
}

if (($ENV{FACE_WRITES_LIST} // "") eq "all") { print "$_ ", ($writes{$_} ? "w" : "r"), "\n" for sort keys %fn_text; exit 0 }
if (($ENV{FACE_WRITES_LIST} // '') ne '') {
    print "$_\n" for sort grep { $writes{$_} } keys %writes;
    exit 0;
}

# --- The faces --------------------------------------------------------------------------------------------
my $bad = 0;
for my $file (sources_under($src, @faces)) {
    my $shown = shown_path($src, $file);
    my ($code, $strings) = scan(slurp($file));
    my (%alias, @using_ns, %using_fn);
    while ($code =~ /\bnamespace\s+(\w+)\s*=\s*(?:::)?(models(?:::\w+)*)\s*;/g) { $alias{$1} = $2 }
    while ($code =~ /\busing\s+namespace\s+(?:::)?(models(?:::\w+)*)\s*;/g) { push @using_ns, $1 }
    while ($code =~ /\busing\s+(?:::)?(models(?:::\w+)+)\s*;/g) {
        my $full = $1;
        (my $last = $full) =~ s/.*:://;
        $using_fn{$last} = $full;
    }
    while ($code =~ /(?<![\w:])((?:\w+::)*\w+)\b/g) {
        my ($name, $end) = ($1, pos($code));
        my @meant;
        if ($name =~ /^models::/) {
            @meant = ($name);
        } elsif ($name =~ /^(\w+)::(.*)$/ && exists $alias{$1}) {
            @meant = ("$alias{$1}::$2");
        } else {
            @meant = ($using_fn{$name} // (), map { "${_}::$name" } @using_ns);
        }
        for my $full (@meant) {
            next unless $writes{$full};
            printf "%s:%d: calls %s, a store function that writes or locks rows; call the operation of that action (src/ops)\n",
                $shown, line_of($code, $end), $full;
            $bad = 1;
        }
    }
    while ($code =~ /"(\d+)"/g) {
        next unless $strings->[$1] =~ $WRITES;
        printf "%s:%d: runs a statement that writes; the stores (src/db) hold every statement, the operations run them\n",
            $shown, line_of($code, pos($code));
        $bad = 1;
    }
    while ($code =~ /\b(pg::Transaction|UnitOfWork)\b|co_await[^;]*\.begin\s*\(\s*\)/g) {
        printf "%s:%d: opens a transaction; the operation of that action (src/ops) owns it\n", $shown,
            line_of($code, pos($code));
        $bad = 1;
    }
}
exit $bad;

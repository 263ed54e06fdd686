#!/usr/bin/env bash
# Fails when a design note names something the code does not have. Read are docs/*.md and the README.md of
# every folder under src/, tests/ and scripts/; in them, every name in backticks that reads as code:
#   - a C++ name (`ops::UnitOfWork`, `models::lock::finish_ticket`, `first_too_long`, `AppState`, `http::`):
#     its last part has to be a word of the code, and a qualified one has to be found with its qualifier,
#     written so (`lock::finish_ticket`) or in a file that opens that namespace or defines that type;
#   - a path (`src/ops/reply.cpp`, `web/repo/`, `api/pull*.cpp`, `events/<kind>.html`): it has to exist
#     beside the note, under the tree's root, under src/ or under tests/ (a `*` or `<...>` stands for any
#     text); a bare file name (`reply.cpp`) anywhere in the tree.
# A name counts only where the code has it outside its comments: a name that survives in a comment alone is
# gone. A file named by a note has to hold code, not only comments, includes and blank lines. Every folder
# under src/ has a note, or is named by the note above it. A name in a note that the code lost misleads the
# next reader more than no name would. A folder's note is a design note, not a log: more than 60 lines fails
# too. The tree to look at is the repository, or the folder given as $1. Prints `<note>:<line>: <name>` a dead name; exits 1 on any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then root=$(cd "$1" && pwd); fi
cd "$root"

present() { for d in "$@"; do if [ -d "$d" ]; then echo "$d"; fi; done; }
notes=$( (ls docs/*.md 2>/dev/null || true; find $(present src tests scripts) -name node_modules -prune -o -name README.md -print) | sort -u)
code=$(find $(present src tests bench fuzz migrations scripts templates static cmake) -name node_modules -prune -o -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.sql' -o -name '*.sh' -o -name '*.pl' -o -name '*.mjs' \
     -o -name '*.js' -o -name '*.ts' -o -name '*.html' -o -name '*.txt' -o -name '*.cmake' -o -name '*.json' \) -print 2>/dev/null |
  grep -v '^static/vendor/' | sort)

status=0
# Every folder under src/ has a note: its own README.md, or for a nested folder a line of the nearest note
# above it that names it in backticks (`tools/`, `src/mcp/tools`).
if [ -d src ]; then
  while IFS= read -r dir; do
    [ -f "$dir/README.md" ] && continue
    up=$(dirname "$dir")
    while [ "$up" != src ] && [ "$up" != . ] && [ ! -f "$up/README.md" ]; do up=$(dirname "$up"); done
    rel=${dir#"$up"/}
    if [ "$up" = src ] || [ ! -f "$up/README.md" ] ||
      ! grep -qE "\`(src/)?([a-z_/]*/)?$rel/?\`" "$up/README.md"; then
      echo "$dir: no note: neither a README.md of its own nor a line of the note above it that names it"
      status=1
    fi
  done < <(find src -mindepth 1 -type d -name node_modules -prune -o -type d -print | sort)
fi

printf '%s\n' "$notes" > "${TMPDIR:-/tmp}/voskarn-notes.$$"
trap 'rm -f "${TMPDIR:-/tmp}/voskarn-notes.$$"' EXIT
printf '%s\n' "$code" | perl -e '
use strict;
use warnings;
use File::Basename qw(dirname basename);

my $notes_list = shift;
my @code = grep { $_ ne "" } map { chomp; $_ } <STDIN>;
open my $nl, "<", $notes_list or die;
my @notes = grep { $_ ne "" } map { chomp; $_ } <$nl>;

sub expand {    # a{b,c}d -> abd acd
    my ($text) = @_;
    return ($text) unless $text =~ /^(.*?)\{([^{}]*,[^{}]*)\}(.*)$/;
    my ($pre, $list, $post) = ($1, $2, $3);
    return map { expand("$pre$_$post") } split /,/, $list, -1;
}

# What the notes name.
my (@names, @paths);
for my $note (@notes) {
    open my $fh, "<", $note or die "$note: $!";
    my ($line, $fenced) = (0, 0);
    while (my $text = <$fh>) {
        $line++;
        if ($text =~ /^\s*```/) { $fenced = !$fenced; next }
        next if $fenced;
        while ($text =~ /`([^`\n]+)`/g) {
            my $span = $1;
            $span =~ s/^\s+|\s+$//g;
            # A call shown with its arguments names the function.
            $span = $1 if $span =~ /^((?:::)?[A-Za-z_][\w:~]*)\s*\(.*\)$/;
            for my $one (expand($span)) {
                my $at = "$note:$line";
                # Names of the libraries we build on are theirs to keep.
                next if $one =~ /^(?:::)?(?:std|boost|spdlog|fmt|testing)::/;
                if ($one =~ /^(?:::)?[A-Za-z]\w*(?:::[A-Za-z_~]\w*)*(?:::)?$/
                    && ($one =~ /::|_/ || $one =~ /[a-z][A-Z]|^[A-Z][a-z]+[A-Z]/)) {
                    push @names, [$at, $one];
                } elsif ($one !~ m{\s|^/|^<|://|^\.|\$|=|^-}
                         && ($one =~ m{/} || $one =~ /\.(?:cpp|hpp|h|md|sh|pl|mjs|js|ts|sql|html|json|cmake)$/)) {
                    push @paths, [$at, $one, dirname($note)];
                }
            }
        }
    }
}

# The code: its words, its qualified pairs as written, and for each file the scopes it opens or defines.
my %needed;
for (@names) {
    my @parts = grep { $_ ne "" } split /::/, $_->[1];
    $needed{ $parts[-1] } = 1;
}
# The text of a file without its comments: C-like files lose // and /* */ comments (string and character
# literals kept), scripts and CMake files their # lines, SQL its -- comments, templates {# #} and <!-- -->.
sub code_of {
    my ($file, $text) = @_;
    if ($file =~ /\.(?:cpp|hpp|h|mjs|js|ts)$/) {
        $text =~ s{("(?:\\.|[^"\\\n])*"|\x27(?:\\.|[^\x27\\\n])*\x27)|//[^\n]*|/\*.*?\*/}{defined $1 ? $1 : " "}gse;
    } elsif ($file =~ /\.(?:sh|pl|cmake)$|(?:^|\/)CMakeLists\.txt$/) {
        $text =~ s/^[ \t]*#(?!!)[^\n]*//mg;
    } elsif ($file =~ /\.sql$/) {
        $text =~ s/--[^\n]*//g;
    } elsif ($file =~ /\.html$/) {
        $text =~ s/\{#.*?#\}|<!--.*?-->/ /gs;
    }
    return $text;
}
# A file that holds no code: nothing but comments, includes, `#pragma once` and blank lines.
sub empty_code {
    my ($file) = @_;
    open my $fh, "<", $file or return 0;
    my $text = code_of($file, do { local $/; <$fh> } // "");
    $text =~ s/^[ \t]*#[ \t]*(?:pragma once|include\b)[^\n]*//mg if $file =~ /\.(?:cpp|hpp|h)$/;
    return $text !~ /\S/;
}

my (%word, %pair, %scope, %files_with);
for my $file (@code) {
    open my $fh, "<", $file or next;
    my $text = code_of($file, do { local $/; <$fh> } // "");
    my %here;
    for my $w ($text =~ /(?<![\w])([A-Za-z_~][\w]*)/g) {
        $word{$w} = 1;
        $here{$w} = 1 if $needed{$w};
    }
    while ($text =~ /\b(\w+)::(~?\w+)/g) { $pair{"$1::$2"} = 1 }
    my %scopes;
    while ($text =~ /\bnamespace\s+((?:\w+::)*\w+)/g) { $scopes{$_} = 1 for split /::/, $1 }
    while ($text =~ /\b(?:class|struct|enum(?:\s+class)?|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)/g) { $scopes{$1} = 1 }
    while ($text =~ /\bnamespace\s+(\w+)\s*=/g) { $scopes{$1} = 1 }
    for my $w (keys %here) { push @{ $files_with{$w} }, \%scopes }
    $scope{$_} = 1 for keys %scopes;
}

my $bad = 0;
# A source file that holds no code misleads whoever finds it by its name, named in a note or not.
for my $file (grep { m{^src/} && /\.(?:cpp|hpp|h)$/ } @code) {
    next unless empty_code($file);
    print "$file: an empty file: it holds no code\n";
    $bad = 1;
}

my %stem;
for (@code) { (my $b = basename($_)) =~ s/\.[^.]*$//; $stem{$b} = 1 }
for my $note (grep { basename($_) eq "README.md" } @notes) {
    open my $fh, "<", $note or die "$note: $!";
    my $lines = () = <$fh>;
    next if $lines <= 60;
    print "$note: $lines lines; a folder'"'"'s note says what the folder owns, its invariants and where its neighbours begin, in 60\n";
    $bad = 1;
}
for (@names) {
    my ($at, $name) = @$_;
    my @parts = grep { $_ ne "" } split /::/, $name;
    my $ok;
    if ($name =~ /::$/) {
        $ok = $scope{ $parts[-1] };    # a namespace or a type, named alone
    } elsif (@parts == 1) {
        $ok = $word{ $parts[0] } || $stem{ $parts[0] };    # a function, a type, or a file by its stem
    } else {
        my ($qual, $last) = @parts[-2, -1];
        $ok = $word{$last} && ($pair{"${qual}::$last"} || grep { $_->{$qual} } @{ $files_with{$last} // [] });
    }
    next if $ok;
    print "$at: `$name`: no such name in the code\n";
    $bad = 1;
}

my %basename;
$basename{ basename($_) } = 1 for @code, map { chomp; $_ } `find src tests docs scripts bench fuzz migrations templates static cmake -name node_modules -prune -o -print 2>/dev/null`;
$basename{$_} = 1 for glob("*");
for (@paths) {
    my ($at, $path, $dir) = @$_;
    (my $pattern = $path) =~ s/<[^<>]*>/*/g;
    $pattern =~ s{/$}{};
    my $ok;
    if ($pattern !~ m{/}) {
        if ($pattern =~ /\*/) {
            (my $re = quotemeta $pattern) =~ s/\\\*/.*/g;
            $ok = grep { /^$re$/ } keys %basename;
        } else {
            $ok = $basename{$pattern};
        }
    } else {
        my ($first) = split m{/}, $pattern;
        my @up = ($dir);
        push @up, dirname($up[-1]) while $up[-1] ne "." && $up[-1] ne "/";
        my @bases = grep { $first =~ /\*/ || -d "$_/$first" } (@up, "src", "tests", "templates", "static");
        next unless @bases;    # not a path of this tree (a ref name, a media type, a URL path)
        # A path may leave out the extension of the files it means (`src/git/leftovers`).
        my @found = map { my $base = $_; map { my @m = glob("$base/$pattern$_"); (@m && -e $m[0]) ? @m : () } ("", ".*") } @bases;
        $ok = @found;
        if ($ok && $pattern !~ /\*/ && !grep { -d $_ || !empty_code($_) } @found) {
            print "$at: `$path`: an empty file: it holds no code\n";
            $bad = 1;
            next;
        }
    }
    next if $ok;
    print "$at: `$path`: no such file or folder\n";
    $bad = 1;
}
exit $bad;
' "${TMPDIR:-/tmp}/voskarn-notes.$$" || status=1
exit $status

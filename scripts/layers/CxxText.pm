package CxxText;
# What the layer checks share: a file's text, and C++ text split into code and the contents of its strings.
use strict;
use warnings;
use Exporter 'import';
use File::Find;
our @EXPORT_OK = qw(slurp scan line_of sources_under shown_path);

sub slurp {
    my ($file) = @_;
    open my $fh, '<', $file or die "$file: $!";
    local $/;
    return <$fh>;
}

# Splits C++ text into code (strings as "" placeholders with their index, comments blanked, line breaks kept)
# and the contents of its string literals.
sub scan {
    my ($text) = @_;
    my ($code, @strings) = ('');
    pos($text) = 0;
    while (pos($text) < length $text) {
        if ($text =~ /\G(?:u8|u|U|L)?R"([^(\s]*)\((.*?)\)\1"/gcs) {
            push @strings, $2;
            $code .= '"' . $#strings . '"' . ("\n" x ($2 =~ tr/\n//));
        } elsif ($text =~ /\G(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"/gc) {
            push @strings, $1;
            $code .= '"' . $#strings . '"';
        } elsif ($text =~ /\G'(?:[^'\\\n]|\\.)*'/gc) {
            $code .= "' '";
        } elsif ($text =~ m{\G//[^\n]*}gc) {
        } elsif ($text =~ m{\G/\*(.*?)\*/}gcs) {
            $code .= "\n" x ($1 =~ tr/\n//);
        } elsif ($text =~ /\G([^"'\/R]+|.)/gcs) {
            $code .= $1;
        }
    }
    return ($code, \@strings);
}

# The C++ files under the folders of `src` given, sorted; a missing folder holds none.
sub sources_under {
    my ($src, @folders) = @_;
    my @files;
    for my $folder (@folders) {
        find(sub { push @files, $File::Find::name if /\.(?:cpp|hpp)$/ }, "$src/$folder") if -d "$src/$folder";
    }
    return sort @files;
}

# A file as a fault names it: `src/<path>`.
sub shown_path {
    my ($src, $file) = @_;
    (my $shown = $file) =~ s{^\Q$src\E/?}{src/};
    return $shown;
}

# The line of an offset into a text whose line breaks `scan` kept.
sub line_of { my ($code, $at) = @_; return 1 + (substr($code, 0, $at) =~ tr/\n//) }

1;

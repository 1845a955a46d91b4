/* The yardstick of the XLSX export: libxlsxwriter alone, in its
 * constant-memory mode, writing the cells of a CSV file that is read into
 * memory first. Each column's kind is one letter of KINDS: n a number, b a
 * boolean ("t" or "true" is true), s a text; an empty field is no cell. The
 * first record is the header of texts. Prints the seconds of the writing
 * alone (workbook_close included) and the cells written.
 *
 * Usage: export_xlsx_yardstick CSV KINDS OUT.xlsx
 * The CSV is the plain kind psql writes: a field is quoted only when it must
 * be, a doubled quote inside. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <xlsxwriter.h>

struct field {
  char *text; /* NUL-terminated, inside the file's buffer */
  int empty;
};

static char *read_file(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *data = malloc((size_t)n + 1);
  if (data == NULL || fread(data, 1, (size_t)n, f) != (size_t)n) {
    fclose(f);
    free(data);
    return NULL;
  }
  fclose(f);
  data[n] = '\0';
  *size = (size_t)n;
  return data;
}

/* Splits the buffer in place into fields; returns the field count. */
static size_t split_fields(char *data, size_t size, size_t columns, struct field **out) {
  size_t cap = 1024, count = 0;
  struct field *fields = malloc(cap * sizeof *fields);
  char *p = data, *end = data + size;
  while (p < end) {
    for (size_t c = 0; c < columns; ++c) {
      if (count == cap) {
        cap *= 2;
        fields = realloc(fields, cap * sizeof *fields);
      }
      char *w = p;
      fields[count].text = p;
      if (*p == '"') {
        ++p;
        for (;;) {
          if (*p == '"' && p[1] == '"') {
            *w++ = '"';
            p += 2;
          } else if (*p == '"') {
            ++p;
            break;
          } else {
            *w++ = *p++;
          }
        }
        fields[count].empty = 0;
      } else {
        while (p < end && *p != ',' && *p != '\n') *w++ = *p++;
        fields[count].empty = w == fields[count].text;
      }
      if (*p == ',' || *p == '\n') ++p;
      *w = '\0';
      ++count;
    }
  }
  *out = fields;
  return count;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s CSV KINDS OUT.xlsx\n", argv[0]);
    return 2;
  }
  const char *kinds = argv[2];
  const size_t columns = strlen(kinds);
  size_t size = 0;
  char *data = read_file(argv[1], &size);
  if (data == NULL) {
    perror(argv[1]);
    return 1;
  }
  struct field *fields = NULL;
  const size_t count = split_fields(data, size, columns, &fields);

  struct timespec start, stop;
  clock_gettime(CLOCK_MONOTONIC, &start);
  lxw_workbook_options options = {.constant_memory = LXW_TRUE, .tmpdir = NULL, .use_zip64 = LXW_TRUE};
  lxw_workbook *book = workbook_new_opt(argv[3], &options);
  lxw_worksheet *sheet = workbook_add_worksheet(book, NULL);
  for (size_t i = 0; i < count; ++i) {
    const lxw_row_t row = (lxw_row_t)(i / columns);
    const lxw_col_t col = (lxw_col_t)(i % columns);
    if (row > 0 && fields[i].empty) continue;
    const char kind = row == 0 ? 's' : kinds[col];
    if (kind == 'n') {
      worksheet_write_number(sheet, row, col, strtod(fields[i].text, NULL), NULL);
    } else if (kind == 'b') {
      const char *t = fields[i].text;
      worksheet_write_boolean(sheet, row, col, strcmp(t, "t") == 0 || strcmp(t, "true") == 0, NULL);
    } else {
      worksheet_write_string(sheet, row, col, fields[i].text, NULL);
    }
  }
  const lxw_error error = workbook_close(book);
  clock_gettime(CLOCK_MONOTONIC, &stop);
  if (error != LXW_NO_ERROR) {
    fprintf(stderr, "%s\n", lxw_strerror(error));
    return 1;
  }
  printf("%.3f %zu\n", (double)(stop.tv_sec - start.tv_sec) + (stop.tv_nsec - start.tv_nsec) / 1e9,
         count);
  free(fields);
  free(data);
  return 0;
}
